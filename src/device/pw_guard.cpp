#include "device/pw_guard.hpp"

#include "device/unattended_password.hpp"

namespace pontis::device {

bool PwGuard::locked(TimePoint now) {
  std::lock_guard lock(mu_);
  return lockedUntil_ && now < *lockedUntil_;
}

bool PwGuard::fail(TimePoint now) {
  std::lock_guard lock(mu_);
  while (!failures_.empty() && now - failures_.front() >= kPwGuardWindow) failures_.pop_front();
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) < kPwGuardMaxFailures) return false;
  lockedUntil_ = now + kPwGuardLockout;
  failures_.clear();
  return true;
}

void PwGuard::succeed() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

bool checkUnattendedPassword(PwGuard& guard, bool loaded, std::string_view hashText, std::string_view password,
                             const core::Logger& log, const PasswordVerifier& verify) {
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
  if (guard.fail(guard.now())) {
    log.warn("remote-desktop: too many wrong unattended passwords — password connects locked", {{"minutes", 15}});
  } else {
    log.warn("remote-desktop: wrong unattended password");
  }
  return false;
}

}  // namespace pontis::device
