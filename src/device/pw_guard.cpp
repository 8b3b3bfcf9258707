/*
 * Counts wrong unattended passwords and locks password connects for kPwGuardLockout once
 * kPwGuardMaxFailures fall within kPwGuardWindow, keeping that count across restarts in a small
 * text file. checkUnattendedPassword is the entry point: it checks locked, holds verifyMu_ across
 * the hash check, then calls succeed or fail, each of which takes mu_ and rewrites the file
 * through persistLocked. The file's text comes from encodePwGuardState and is read back once, at
 * construction, by decodePwGuardState, which turns down any line it cannot account for.
 */
#include "device/pw_guard.hpp"

#include <algorithm>
#include <charconv>

#include "core/files.hpp"
#include "device/unattended_password.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"

namespace pontis::device {
namespace {

constexpr size_t kMaxStateFile = 4096;

// Milliseconds since the system clock's epoch, the unit the file stores; fromMillis reverses it,
// so a time round-trips truncated to whole milliseconds.
int64_t toMillis(PwGuard::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

PwGuard::TimePoint fromMillis(int64_t ms) {
  return PwGuard::TimePoint(std::chrono::duration_cast<PwGuard::TimePoint::duration>(std::chrono::milliseconds(ms)));
}

std::optional<int64_t> parseMillis(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only a whole non-negative decimal is accepted: "12x" fails the end check and "-5" fails the
  // sign check.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::string pwGuardStatePath() { return core::pathJoin(state::deviceDir(), "password.lockout"); }

std::string encodePwGuardState(const PwGuardState& s) {
  std::string out;
  if (s.lockedUntil) out += "locked_until " + std::to_string(toMillis(*s.lockedUntil)) + "\n";
  for (auto t : s.failures) out += "failure " + std::to_string(toMillis(t)) + "\n";
  return out;
}

std::optional<PwGuardState> decodePwGuardState(std::string_view text) {
  PwGuardState s;
  // Each line is "key millis" ending in LF; an empty text yields an empty state.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // a cut line
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto ms = parseMillis(line.substr(sp + 1));
    if (!ms) return std::nullopt;
    const std::string_view key = line.substr(0, sp);
    // A second locked_until line, a sixth failure line or an unknown key makes the whole file
    // corrupt rather than being skipped.
    if (key == "locked_until" && !s.lockedUntil) {
      s.lockedUntil = fromMillis(*ms);
    } else if (key == "failure" && s.failures.size() < static_cast<size_t>(kPwGuardMaxFailures)) {
      s.failures.push_back(fromMillis(*ms));
    } else {
      return std::nullopt;
    }
  }
  return s;
}

PwGuard::PwGuard(Clock clock, std::string stateFile, core::Logger log)
    : clock_(std::move(clock)), stateFile_(std::move(stateFile)), log_(std::move(log)) {
  load();
}

void PwGuard::load() {
  // A missing file is the normal first-run case and stays silent; only an existing file that fails
  // the trust check, the read or decoding is warned about.
  if (!core::pathExists(stateFile_)) return;
  std::optional<std::string> text;
  if (state::stateFileTrusted(stateFile_)) text = core::readRegularFile(stateFile_, kMaxStateFile);
  std::optional<PwGuardState> s = text ? decodePwGuardState(*text) : std::nullopt;
  if (!s) {
    log_.warn("unattended password: lockout state unreadable; starting without recorded failures",
              {{"path", stateFile_}});
    return;
  }
  // A clock set back, or a planted file, must not stretch a lockout or keep
  // failures beyond their window.
  const TimePoint now = clock_();
  // Example: with the 15-minute lockout, a stored end two hours ahead is cut to now plus 15
  // minutes, and an end already past is dropped.
  if (s->lockedUntil && *s->lockedUntil > now) lockedUntil_ = std::min(*s->lockedUntil, now + kPwGuardLockout);
  for (auto t : s->failures) failures_.push_back(std::min(t, now));
  // Sorting matters because fail() prunes from the front and relies on the oldest failure being
  // first.
  std::sort(failures_.begin(), failures_.end());
}

// Under mu_. A failure to save leaves the guard working from memory.
void PwGuard::persistLocked() {
  if (stateFile_.empty()) return;
  const std::string text = encodePwGuardState({.failures = failures_, .lockedUntil = lockedUntil_});
  if (auto st = core::writeSecretFile(stateFile_, text); !st) {
    // Only the first failed write is logged, so a directory that cannot be written does not fill
    // the log on every guess.
    if (!saveWarned_) log_.warn("unattended password: could not save the lockout state", {{"err", st.error()}});
    saveWarned_ = true;
  }
}

bool PwGuard::locked(TimePoint now) {
  std::lock_guard lock(mu_);
  return lockedUntil_ && now < *lockedUntil_;
}

bool PwGuard::fail(TimePoint now) {
  std::lock_guard lock(mu_);
  while (!failures_.empty() && now - failures_.front() >= kPwGuardWindow) failures_.pop_front();
  failures_.push_back(now);
  const bool locking = static_cast<int>(failures_.size()) >= kPwGuardMaxFailures;
  if (locking) {
    lockedUntil_ = now + kPwGuardLockout;
    // Failures are cleared when the lock starts, so after it ends the count begins again from
    // zero.
    failures_.clear();
  }
  persistLocked();
  return locking;
}

void PwGuard::succeed() {
  std::lock_guard lock(mu_);
  // No write when nothing was recorded, so routine correct passwords leave the file alone.
  if (failures_.empty()) return;
  failures_.clear();
  persistLocked();
}

bool checkUnattendedPassword(PwGuard& guard, bool loaded, std::string_view hashText, std::string_view password,
                             const core::Logger& log, const PasswordVerifier& verify) {
  // An unread hash file or an empty password is refused before the guard is consulted, so neither
  // counts as a failure.
  if (!loaded || password.empty()) return false;
  const auto refuseLocked = [&] {
    log.warn("remote-desktop: unattended password refused — locked after repeated wrong passwords");
    return false;
  };
  // A locked guard refuses without waiting for a verification in progress.
  if (guard.locked(guard.now())) return refuseLocked();

  std::lock_guard verifying(guard.verifyMu_);
  // Guesses that queued behind the one that started the lockout are refused too.
  if (guard.locked(guard.now())) return refuseLocked();
  const bool ok = verify ? verify(hashText, password) : verifyUnattendedPassword(hashText, password);
  if (ok) {
    guard.succeed();
    return true;
  }
  // fail() is true only for the guess that starts the lockout; later guesses are refused by the
  // locked checks above instead.
  if (guard.fail(guard.now())) {
    log.warn("remote-desktop: too many wrong unattended passwords — password connects locked", {{"minutes", 15}});
  } else {
    log.warn("remote-desktop: wrong unattended password");
  }
  return false;
}

}  // namespace pontis::device
