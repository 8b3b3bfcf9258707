// Bounded multi-producer channel; waits on it go through waitFirst.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "core/context.hpp"
#include "core/wait.hpp"

namespace pontis::core {

enum class RecvStatus { kValue, kClosed, kTimeout, kCanceled };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
  explicit operator bool() const { return status == RecvStatus::kValue; }
};

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Never blocks: false when the channel is full or closed.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(v));
    }
    readable_.changed();
    return true;
  }

  // Never blocks: when full, the oldest item makes room. Answers true when one was dropped.
  bool sendDropOldest(T v) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (q_.size() >= capacity_) {
        q_.pop_front();
        dropped = true;
      }
      q_.push_back(std::move(v));
    }
    readable_.changed();
    return dropped;
  }

  // Blocks while full; false when the context ended or the channel closed first.
  bool send(const Context& ctx, T v) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (q_.size() < capacity_) {
          q_.push_back(std::move(v));
          break;
        }
      }
      if (waitFirst({&ctx.doneSource(), &writable_}) == 0) return false;
    }
    readable_.changed();
    return true;
  }

  std::optional<T> tryRecv() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    writable_.changed();
    return v;
  }

  // The first of: a value, the channel closed and drained, the timeout, the context.
  Received<T> recv(const Context& ctx, std::optional<Duration> timeout = std::nullopt) {
    const std::optional<TimePoint> limit = timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
    for (;;) {
      if (auto v = tryRecv()) return {RecvStatus::kValue, std::move(v)};
      if (closed()) return {RecvStatus::kClosed, std::nullopt};
      if (ctx.done()) return {RecvStatus::kCanceled, std::nullopt};
      std::optional<Duration> left;
      if (limit) {
        left = *limit - SteadyClock::now();
        if (*left <= Duration::zero()) return {RecvStatus::kTimeout, std::nullopt};
      }
      waitFirst({&readable_, &ctx.doneSource()}, left);
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_.changed();
    writable_.changed();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_ && q_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t capacity() const { return capacity_; }

  // Ready while an item waits or the channel is closed.
  const Waitable& readable() const { return readable_; }

 private:
  class Side : public Waitable {
   public:
    Side(const Channel& ch, bool read) : ch_(ch), read_(read) {}
    bool ready() const override {
      std::lock_guard lock(ch_.mu_);
      return ch_.closed_ || (read_ ? !ch_.q_.empty() : ch_.q_.size() < ch_.capacity_);
    }
    void changed() const { notifyWaiters(); }

   private:
    const Channel& ch_;
    bool read_;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
  Side readable_{*this, true};
  Side writable_{*this, false};
};

}  // namespace pontis::core
