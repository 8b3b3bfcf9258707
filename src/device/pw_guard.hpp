// The lockout against guessing the unattended password, and the check that a
// connect request's password goes through.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace pontis::device {

inline constexpr std::chrono::minutes kPwGuardWindow{15};
inline constexpr std::chrono::minutes kPwGuardLockout{15};
inline constexpr int kPwGuardMaxFailures = 5;

// "password.lockout" in the machine state directory.
std::string pwGuardStatePath();

class PwGuard {
 public:
  // Wall-clock time: a recorded failure or lockout must mean the same moment
  // after a restart.
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  PwGuard() : PwGuard([] { return std::chrono::system_clock::now(); }) {}
  explicit PwGuard(Clock clock) : clock_(std::move(clock)) {}
  // Keeps failures and lockouts in `stateFile` (owner-only, replaced
  // atomically), so that a restart does not reset them. A missing, corrupt or
  // untrusted file starts empty.
  PwGuard(Clock clock, std::string stateFile, core::Logger log);
  PwGuard(const PwGuard&) = delete;
  PwGuard& operator=(const PwGuard&) = delete;

  TimePoint now() const { return clock_(); }

  bool locked(TimePoint now);
  // Records a wrong password; true when this one started a lockout.
  bool fail(TimePoint now);
  // Forgets recorded failures; a lockout in force stays.
  void succeed();

 private:
  friend bool checkUnattendedPassword(PwGuard&, bool, std::string_view, std::string_view, const core::Logger&,
                                      const std::function<bool(std::string_view, std::string_view)>&);

  void load();
  void persistLocked();

  Clock clock_;
  std::string stateFile_;  // empty: memory only
  core::Logger log_;
  bool saveWarned_ = false;
  std::mutex mu_;
  std::deque<TimePoint> failures_;
  std::optional<TimePoint> lockedUntil_;
  // Held across a verification: guesses are checked one at a time, so the
  // lockout counts every one of them before the next is tried.
  std::mutex verifyMu_;
};

// The text kept in the lockout file, and its reading (nullopt when corrupt).
struct PwGuardState {
  std::deque<PwGuard::TimePoint> failures;
  std::optional<PwGuard::TimePoint> lockedUntil;
};
std::string encodePwGuardState(const PwGuardState& s);
std::optional<PwGuardState> decodePwGuardState(std::string_view text);

using PasswordVerifier = std::function<bool(std::string_view hashText, std::string_view password)>;

// Whether a connect request's password is accepted. `loaded` says whether the
// hash file was read; the time comes from the guard's clock. A null verifier
// means verifyUnattendedPassword.
bool checkUnattendedPassword(PwGuard& guard, bool loaded, std::string_view hashText, std::string_view password,
                             const core::Logger& log, const PasswordVerifier& verify = nullptr);

}  // namespace pontis::device
