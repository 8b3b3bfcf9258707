/*
 * Carries NUL-ended messages over a Unix socket. send writes a whole message without blocking,
 * waiting by poll until the deadline. receive reads 64 KiB chunks, splits them with PipeFramer and
 * queues extra messages in ready_. sendMu_ keeps senders from interleaving, and stateMu_ guards
 * closed_.
 */
#include "browser/pipe_transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pontis::browser {

PipeTransport::PipeTransport(int fd, size_t maxMessage) : fd_(fd), framer_(maxMessage) {}

PipeTransport::~PipeTransport() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::pair<int, int>> PipeTransport::makePair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::fail(std::string("debugging pipe: ") + std::strerror(errno));
  }
  return std::pair{sv[0], sv[1]};
}

core::Status PipeTransport::send(std::string_view message, core::Duration deadline) {
  std::lock_guard lock(sendMu_);
  {
    std::lock_guard state(stateMu_);
    if (closed_) return core::fail(kTransportClosed);
  }
  std::string buf;
  buf.reserve(message.size() + 1);
  buf.append(message);
  buf.push_back('\0');
  const auto until = core::SteadyClock::now() + deadline;
  size_t off = 0;
  while (off < buf.size()) {
    // MSG_NOSIGNAL makes a gone peer give an error instead of SIGPIPE; MSG_DONTWAIT leaves the
    // waiting to poll, which respects the deadline.
    const ssize_t n = ::send(fd_, buf.data() + off, buf.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - core::SteadyClock::now());
      if (left.count() <= 0) {
        // Half a message on the wire would garble every later one.
        close();
        return core::fail(core::Error("debugging pipe: write timed out"));
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    close();
    return core::fail(std::string("debugging pipe: ") + std::strerror(errno));
  }
  return core::ok();
}

core::Result<std::string> PipeTransport::receive() {
  std::vector<std::string> got;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    // Queued messages come before any end report, so messages completed before a failure still
    // reach the caller.
    if (!ready_.empty()) {
      std::string m = std::move(ready_.front());
      ready_.pop_front();
      return m;
    }
    // Reports whether the stream ended by an over-long message or by closing.
    if (ended_) return core::fail(framer_.overLimit() ? kTransportOverLimit : kTransportClosed);
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of stream; any other error ends the stream too.
    if (n <= 0) {
      // A message without its NUL when the stream ends is incomplete: dropped.
      ended_ = true;
      continue;
    }
    got.clear();
    const bool fine = framer_.feed(std::string_view(chunk.data(), static_cast<size_t>(n)), got);
    for (auto& m : got) ready_.push_back(std::move(m));
    if (!fine) {
      ended_ = true;
      close();
    }
  }
}

// Shutdown rather than close keeps fd_ open for the destructor, and a second call does nothing.
void PipeTransport::close() {
  std::lock_guard state(stateMu_);
  if (closed_) return;
  closed_ = true;
  // Wakes a blocked receive (it reads end of stream) and tells the browser.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace pontis::browser
