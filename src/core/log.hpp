// Structured logging in the key=value text form:
//   time=2026-12-16T10:22:39.123Z level=INFO msg="dialing tavira-mq" url=ws://…
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace pontis::core {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view levelName(Level l);

// A duration printed the Go way (1.5s, 120ms, 1m30s).
struct GoDuration {
  std::chrono::nanoseconds ns;
};

struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, GoDuration>;
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(GoDuration{std::chrono::duration_cast<std::chrono::nanoseconds>(d)}) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view msg;
  const std::vector<Attr>* preset;  // the logger's own attributes, may be null
  std::initializer_list<Attr> attrs;
};

// Where formatted lines go.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level l) const = 0;
  virtual void handle(const Record& r) = 0;
};

// Formats records as text lines for a sink.
class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<LineSink> sink, Level min) : sink_(std::move(sink)), min_(min) {}
  bool enabled(Level l) const override { return l >= min_; }
  void handle(const Record& r) override;

 private:
  std::shared_ptr<LineSink> sink_;
  Level min_;
};

// Drops records below a level before they reach the wrapped handler.
class MinLevelHandler : public Handler {
 public:
  MinLevelHandler(std::shared_ptr<Handler> inner, Level min) : inner_(std::move(inner)), min_(min) {}
  bool enabled(Level l) const override { return l >= min_ && inner_->enabled(l); }
  void handle(const Record& r) override {
    if (enabled(r.level)) inner_->handle(r);
  }

 private:
  std::shared_ptr<Handler> inner_;
  Level min_;
};

class Logger {
 public:
  // Discards everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  // Info and up to standard error.
  static Logger toStderr(Level min = Level::kInfo);

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kDebug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kInfo, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kWarn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kError, msg, attrs); }

  bool enabled(Level l) const { return h_ && h_->enabled(l); }
  // A logger that adds these attributes to every record.
  Logger with(std::initializer_list<Attr> attrs) const;
  // A logger that drops records below `min`.
  Logger withMinLevel(Level min) const;
  const std::shared_ptr<Handler>& handler() const { return h_; }

 private:
  std::shared_ptr<Handler> h_;
  std::shared_ptr<const std::vector<Attr>> preset_;
};

// Formatting pieces, exposed for tests and for other text forms.
std::string formatGoDuration(std::chrono::nanoseconds d);
// Quotes a key or value when it would not read back as one token.
std::string logTextValue(std::string_view s);
std::string formatRecord(const Record& r);

// Captures lines in memory (tests, and anything that wants to read its own log).
class MemorySink : public LineSink {
 public:
  void writeLine(std::string_view line) override;
  std::vector<std::string> lines() const;
  // Lines whose msg equals `msg` exactly.
  std::vector<std::string> linesWithMsg(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class StderrSink : public LineSink {
 public:
  void writeLine(std::string_view line) override;
};

// A log file that rotates when it would grow past `maxBytes`, keeping `backups`
// older files (name.1 is the newest). Files are created 0600 and never through a
// symbolic link. A file that cannot be opened loses its records silently.
class RotatingFileSink : public LineSink {
 public:
  RotatingFileSink(std::string path, uint64_t maxBytes = 5 * 1024 * 1024, int backups = 2);
  ~RotatingFileSink() override;
  void writeLine(std::string_view line) override;
  const std::string& path() const { return path_; }

 private:
  bool openLocked();
  void rotateLocked();

  std::mutex mu_;
  std::string path_;
  uint64_t maxBytes_;
  int backups_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace pontis::core
