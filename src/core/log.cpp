/*
 * Turns log records into one line of key=value text in Go's text style and writes lines to sinks.
 * Logger builds a Record from the current time, its preset attributes and the call's attributes,
 * and hands it to its handler; TextHandler formats it through formatRecord and passes the line to
 * a sink. Sinks write to standard error, to an in-memory list under a mutex, or to a file that
 * rotates by size under its own mutex.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/text.hpp"

namespace pontis::core {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

// Fraction digits of v / 10^prec without trailing zeros ("5" for 0.5).
void appendFrac(std::string& out, uint64_t& v, int prec) {
  // Consumes the low prec digits of v, leaving the integer part in v; digits come out least
  // significant first, and printing starts at the first nonzero one, so trailing zeros drop. E.g.
  // v=1500, prec 3 gives ".5" and leaves v=1.
  char buf[24];
  int w = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[w++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out.push_back('.');
    for (int i = w - 1; i >= 0; --i) out.push_back(buf[i]);
  }
}

}  // namespace

std::string formatGoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as -(n+1) and adding 1 in unsigned avoids overflow at INT64_MIN.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    appendFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // E.g. 1.5s: u=1500000000, frac ".5", u=1, giving "1.5s"; 90 minutes: frac empty, secs 0, mins
    // 30, hours 1, giving "1h30m0s".
    std::string frac;
    appendFrac(frac, u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    std::string s = std::to_string(secs) + frac + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      s = std::to_string(mins) + "m" + s;
      if (u > 0) s = std::to_string(u) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string logTextValue(std::string_view s) {
  // Empty text is quoted; so is text with a space, '=', '"', a control byte, DEL, an undecodable
  // byte, a non-printable rune or U+0085; the whole text then goes through goQuote.
  bool quote = s.empty();
  for (size_t i = 0; i < s.size() && !quote;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) quote = true;
      ++i;
      continue;
    }
    auto d = decodeRune(s, i);
    if ((d.rune == kRuneError && d.size == 1) || !isPrintable(d.rune) || d.rune == 0x85) quote = true;
    i += d.size;
  }
  return quote ? goQuote(s) : std::string(s);
}

namespace {

std::string formatTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // % keeps the sign of a negative count for times before the epoch, so 1000 is added to stay in
  // 0..999.
  if (ms < 0) ms += 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = fmt::format("{}.{:03d}", buf, ms);
  // tm_gmtoff is seconds east of UTC; zero prints "Z", while 19800 prints "+05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Go's %v for float64: shortest representation, exponent form for large/small.
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    std::string s = fmt::format("{:e}", v);
    return s;
  }
  return fmt::format("{}", v);
}

void appendAttr(std::string& line, const Attr& a) {
  line.push_back(' ');
  line += logTextValue(a.key);
  line.push_back('=');
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          line += logTextValue(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          line += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          line += formatDouble(v);
        } else if constexpr (std::is_same_v<V, GoDuration>) {
          line += formatGoDuration(v.ns);
        } else {
          // Any other alternative goes through std::to_string.
          line += std::to_string(v);
        }
      },
      a.value);
}

}  // namespace

std::string formatRecord(const Record& r) {
  std::string line = "time=" + formatTime(r.time);
  line += " level=";
  line += levelName(r.level);
  line += " msg=";
  line += logTextValue(r.msg);
  // Preset attributes from with() come before the call's own.
  if (r.preset) {
    for (const auto& a : *r.preset) appendAttr(line, a);
  }
  for (const auto& a : r.attrs) appendAttr(line, a);
  return line;
}

void TextHandler::handle(const Record& r) {
  if (!enabled(r.level)) return;
  sink_->writeLine(formatRecord(r));
}

Logger::Logger() = default;

Logger Logger::toStderr(Level min) {
  return Logger(std::make_shared<TextHandler>(std::make_shared<StderrSink>(), min));
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // The level is checked before any Record is built, so a disabled level costs no clock read.
  if (!h_ || !h_->enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, msg, preset_.get(), attrs};
  h_->handle(r);
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  // Copies share the handler; the preset vector is rebuilt rather than changed in place, so
  // loggers made earlier keep their attributes.
  Logger out = *this;
  auto merged = std::make_shared<std::vector<Attr>>();
  if (preset_) *merged = *preset_;
  merged->insert(merged->end(), attrs.begin(), attrs.end());
  out.preset_ = std::move(merged);
  return out;
}

Logger Logger::withMinLevel(Level min) const {
  Logger out = *this;
  // The current handler is wrapped, not changed, so the original Logger keeps its level; without a
  // handler the copy stays silent.
  if (h_) out.h_ = std::make_shared<MinLevelHandler>(h_, min);
  return out;
}

void MemorySink::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> MemorySink::linesWithMsg(std::string_view msg) const {
  // Matches a whole msg field: the value is formatted as formatRecord writes it, and the match
  // must end the line or be followed by a space, so "start" does not match "started".
  const std::string want = " msg=" + logTextValue(msg);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    auto p = l.find(want);
    if (p != std::string::npos) {
      size_t end = p + want.size();
      if (end == l.size() || l[end] == ' ') out.push_back(l);
    }
  }
  return out;
}

void StderrSink::writeLine(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  // Line and newline go out in one write call to descriptor 2; the result is not checked.
  [[maybe_unused]] auto n = ::write(2, buf.data(), buf.size());
}

RotatingFileSink::RotatingFileSink(std::string path, uint64_t maxBytes, int backups)
    : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileSink::openLocked() {
  if (fd_ >= 0) return true;
  // O_NOFOLLOW refuses a symlink at the path; O_APPEND puts each write at the end.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  // Anything but a regular file is closed and refused; writeLine then drops the line and tries to
  // open again on the next one.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // A file left by an older run may carry wider permissions.
  if ((st.st_mode & 077) != 0) ::fchmod(fd_, 0600);
  // size_ starts from the file's existing length, so rotation counts what was written before.
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

void RotatingFileSink::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // With backups_ at most 0 the file is deleted; otherwise, e.g. with 3, path.3 is removed, .2
  // moves to .3, .1 to .2 and path to .1, highest first so nothing is overwritten.
  if (backups_ <= 0) {
    ::unlink(path_.c_str());
  } else {
    ::unlink((path_ + "." + std::to_string(backups_)).c_str());
    for (int i = backups_ - 1; i >= 1; --i) {
      ::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    }
    ::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  size_ = 0;
}

void RotatingFileSink::writeLine(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  std::lock_guard lock(mu_);
  if (!openLocked()) return;
  // size_ > 0 lets a line longer than maxBytes_ go into an empty file instead of rotating each
  // time; rotation comes before the write that would pass the limit.
  if (size_ > 0 && size_ + buf.size() > maxBytes_) {
    rotateLocked();
    if (!openLocked()) return;
  }
  ssize_t n = ::write(fd_, buf.data(), buf.size());
  // Only bytes actually written are counted.
  if (n > 0) size_ += static_cast<uint64_t>(n);
}

}  // namespace pontis::core
