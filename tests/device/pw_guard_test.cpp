// The lockout against guessing the unattended password, on a fake clock.
#include "device/pw_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "crypto/base64.hpp"
#include "crypto/pbkdf2.hpp"
#include "device/unattended_password.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

using namespace std::chrono_literals;

// The fixture drives guard_ through the fake clock now_, which starts at the epoch. check passes a
// verifier that accepts only "right" and counts each verification that actually ran.
class GuardTest : public ::testing::Test {
 protected:
  // Right is "right"; counts the verifications that ran.
  bool check(std::string_view password, bool loaded = true) {
    return checkUnattendedPassword(guard_, loaded, "hash", password, log_,
                                   [this](std::string_view, std::string_view pw) {
                                     ++verified_;
                                     return pw == "right";
                                   });
  }
  size_t warnings(std::string_view msg) const { return sink_->linesWithMsg(msg).size(); }

  // now_ is declared before guard_ and sink_ before log_, so each exists before the member that
  // refers to it is built.
  PwGuard::TimePoint now_{};
  PwGuard guard_{[this] { return now_; }};
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  core::Logger log_{std::make_shared<core::TextHandler>(sink_, core::Level::kDebug)};
  int verified_ = 0;
};

constexpr std::string_view kWrong = "remote-desktop: wrong unattended password";
constexpr std::string_view kLockedNow =
    "remote-desktop: too many wrong unattended passwords — password connects locked";
constexpr std::string_view kRefused =
    "remote-desktop: unattended password refused — locked after repeated wrong passwords";

// Four failures do not lock, and a right password clears them. That is why four more wrong ones
// after it still leave the next right one accepted. Each wrong password logs kWrong once: 4 + 4 =
// 8.
TEST_F(GuardTest, FourWrongThenTheRightOneIsAcceptedAndTheFailuresAreForgotten) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(check("wrong"));
    now_ += 1min;
  }
  EXPECT_TRUE(check("right"));
  // Forgotten: four more wrong ones do not lock, the fifth after them does.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(check("wrong"));
  EXPECT_TRUE(check("right"));
  EXPECT_EQ(warnings(kWrong), 8u);
  EXPECT_EQ(warnings(kLockedNow), 0u);
}

// The failures land at 0, 2, 4, 6 and 8 minutes. The fifth locks instead of logging kWrong, so
// kWrong is logged four times, and the lock lasts until 8 + 15 = 23 minutes.
TEST_F(GuardTest, FifthWrongPasswordLocksForFifteenMinutesWithoutVerifying) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(check("wrong"));
    now_ += 2min;
  }
  ASSERT_EQ(warnings(kLockedNow), 1u);
  EXPECT_NE(sink_->linesWithMsg(kLockedNow)[0].find("minutes=15"), std::string::npos)
      << sink_->linesWithMsg(kLockedNow)[0];
  EXPECT_EQ(warnings(kWrong), 4u);

  // Locked at t=8min until t=23min; the clock now reads 10min.
  const int before = verified_;
  EXPECT_FALSE(check("right"));
  now_ += 12min + 59s;
  // At 22:59 the guard is still locked. Each locked check logs kRefused and skips the verifier.
  EXPECT_FALSE(check("right"));
  EXPECT_EQ(verified_, before) << "a locked guard refuses without a derivation";
  EXPECT_EQ(warnings(kRefused), 2u);
  now_ += 1s;
  // At exactly 23:00 the lock has ended, so the end time itself is no longer locked.
  EXPECT_TRUE(check("right"));
}

// fail returns true only on the call that starts a lockout. Failures 16 or 15 minutes apart never
// add up to a lock over ten tries, while five failures 3:44 apart, spanning 14:56 in all, do.
TEST_F(GuardTest, FailuresOutsideTheWindowNeverLock) {
  for (auto spacing : {16min, 15min}) {
    PwGuard guard([this] { return now_; });
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(guard.fail(now_)) << spacing.count() << " min apart, failure " << i;
      now_ += spacing;
    }
    EXPECT_FALSE(guard.locked(now_));
  }
  // Just inside the window they count.
  PwGuard guard([this] { return now_; });
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(guard.fail(now_));
    now_ += 3min + 44s;
  }
  EXPECT_TRUE(guard.fail(now_));
  EXPECT_TRUE(guard.locked(now_));
}

// succeed clears counted failures but not an active lock. The lock runs 15 minutes from the fifth
// failure: still locked at +14, free at +15.
TEST_F(GuardTest, SucceedDoesNotLiftALockout) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard_.fail(now_));
  EXPECT_TRUE(guard_.fail(now_));
  guard_.succeed();
  EXPECT_TRUE(guard_.locked(now_ + 14min));
  EXPECT_FALSE(guard_.locked(now_ + 15min));
}

// A missing hash or an empty password is refused before the verifier runs. It counts no failure
// and logs nothing.
TEST_F(GuardTest, NoHashFileOrNoPasswordIsRefusedWithoutCounting) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(check("right", /*loaded=*/false));
    EXPECT_FALSE(check(""));
  }
  EXPECT_EQ(verified_, 0);
  EXPECT_FALSE(guard_.locked(now_));
  EXPECT_TRUE(sink_->lines().empty());
}

// Guesses that arrive together are verified one at a time, and those queued
// behind the fifth wrong one are refused by the lockout it started.
TEST(GuardConcurrency, TwentySimultaneousWrongGuessesRunAtMostFiveVerifications) {
  // The hash string is salt, "$", iteration count, "$", derived key, with salt and key
  // base64-encoded. validPasswordHash must accept it so the real verifier runs.
  auto key = crypto::pbkdf2HmacSha256("right", "0123456789abcdef", 100000, 32);
  ASSERT_TRUE(key);
  auto raw = [](std::string_view d) { return crypto::base64Encode(d, crypto::Base64Form::kRawStd); };
  const std::string hash = raw("0123456789abcdef") + "$100000$" + raw(*key);
  ASSERT_TRUE(validPasswordHash(hash));

  PwGuard guard;
  std::atomic<int> running{0}, maxRunning{0}, verifications{0}, accepted{0};
  // The compare-exchange loop raises maxRunning to the highest number of verifications running at
  // once. A result of 1 shows they run one at a time.
  const PasswordVerifier counting = [&](std::string_view h, std::string_view pw) {
    const int now = ++running;
    int seen = maxRunning.load();
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    ++verifications;
    const bool ok = verifyUnattendedPassword(h, pw);
    --running;
    return ok;
  };
  // The latch holds all twenty threads until the last one arrives, so the guesses reach the guard
  // together.
  std::latch start(20);
  std::vector<std::jthread> guesses;
  for (int i = 0; i < 20; ++i) {
    guesses.emplace_back([&, i] {
      start.arrive_and_wait();
      if (checkUnattendedPassword(guard, true, hash, "guess-" + std::to_string(i), core::Logger(), counting))
        ++accepted;
    });
  }
  // Destroying the jthreads joins them, so the counters below are final.
  guesses.clear();
  EXPECT_EQ(accepted.load(), 0);
  // At most five wrong guesses reach the verifier. The fifth starts the lockout, and every guess
  // queued behind it is refused without a derivation.
  EXPECT_LE(verifications.load(), 5);
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_TRUE(guard.locked(guard.now()));
}

// The lockout survives the process: a guard built again from the same file
// (a restarted service) still counts the failures and keeps the lockout.
class PersistentGuardTest : public GuardTest {
 protected:
  // Each call builds a new guard on the same file and fake clock, which stands for a restarted
  // process.
  std::unique_ptr<PwGuard> guardFromFile() {
    return std::make_unique<PwGuard>([this] { return now_; }, file_, log_);
  }
  bool checkWith(PwGuard& g, std::string_view password) {
    return checkUnattendedPassword(g, true, "hash", password, log_,
                                   [](std::string_view, std::string_view pw) { return pw == "right"; });
  }
  // The chmod sets the exact mode, whatever mask applied when the file was created.
  void plant(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(core::writeFile(file_, text, mode));
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }

  pontis::testing::TempDir dir_;
  std::string file_ = dir_.file("password.lockout");
};

TEST_F(PersistentGuardTest, ARestartKeepsTheLockoutAndTheFailuresCountedSoFar) {
  now_ += std::chrono::hours(24 * 365 * 50);  // a wall-clock moment, not the epoch
  {
    auto first = guardFromFile();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(checkWith(*first, "wrong"));
  }
  now_ += 1min;
  auto restarted = guardFromFile();
  EXPECT_FALSE(checkWith(*restarted, "right")) << "the lockout outlives the process";
  EXPECT_EQ(warnings(kRefused), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  now_ += 14min;
  EXPECT_TRUE(checkWith(*restarted, "right")) << "and ends when it would have";

  // Failures short of a lockout carry over too: three before, two after.
  now_ += 1h;
  {
    auto before = guardFromFile();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(checkWith(*before, "wrong"));
  }
  auto after = guardFromFile();
  EXPECT_FALSE(after->fail(now_));
  // Three failures recorded before the restart plus two after it make five, and the fifth locks.
  EXPECT_TRUE(after->fail(now_)) << "the fifth failure across a restart locks";

  // A success forgets them on disk as well.
  now_ += 1h;
  {
    auto g = guardFromFile();
    EXPECT_FALSE(g->fail(now_));
    g->succeed();
  }
  auto clean = guardFromFile();
  // After succeed, the file holds no failures, so four new ones still do not lock.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(clean->fail(now_));
}

TEST_F(PersistentGuardTest, AnUnreadableFileStartsEmptyWithOneWarningAndIsReplaced) {
  constexpr std::string_view kUnreadable =
      "unattended password: lockout state unreadable; starting without recorded failures";
  now_ += std::chrono::hours(24 * 365 * 50);
  // A valid lockout line: "locked_until " followed by milliseconds since the epoch.
  const std::string locked =
      "locked_until " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((now_ + 10min).time_since_epoch()).count()) +
      "\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"garbage", "not a lockout file\n", 0600},
      {"a cut line", locked.substr(0, locked.size() - 3), 0600},
      {"a negative time", "failure -5\n", 0600},
      {"a number with trailing text", "failure 12x\n", 0600},
      {"too many failures",
       std::string("failure 1\n") + "failure 1\n" + "failure 1\n" + "failure 1\n" + "failure 1\n" + "failure 1\n",
       0600},
      {"writable by others", locked, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = warnings(kUnreadable);
    plant(c.text, c.mode);
    auto g = guardFromFile();
    EXPECT_FALSE(g->locked(now_));
    EXPECT_EQ(warnings(kUnreadable) - before, 1u);
    // The next failure writes a good file over it.
    EXPECT_FALSE(g->fail(now_));
    auto again = guardFromFile();
    // The warning count is still one after reloading, so the file written by fail reads back
    // cleanly.
    EXPECT_EQ(warnings(kUnreadable) - before, 1u) << "the replaced file reads back";
  }

  // A lockout far in the future (a clock set back, a planted file) is cut to
  // one lockout from now.
  plant("locked_until " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((now_ + 24h).time_since_epoch()).count()) +
        "\n");
  auto g = guardFromFile();
  // A locked_until 24 hours ahead is cut to 15 minutes from now: locked at +14, free at +15.
  EXPECT_TRUE(g->locked(now_ + 14min));
  EXPECT_FALSE(g->locked(now_ + 15min));

  // No file at all: nothing recorded, no warning.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  const size_t linesBefore = sink_->lines().size();
  auto fresh = guardFromFile();
  EXPECT_FALSE(fresh->locked(now_));
  // A missing file starts empty without writing a single log line.
  EXPECT_EQ(sink_->lines().size(), linesBefore);
}

// The encoded text has locked_until first, then one failure line per failure, all as epoch
// milliseconds. For example 1700000000123 + 900000 (15 minutes) = 1700000900123. Empty text
// decodes to a valid empty state.
TEST(PwGuardStateText, RoundTrips) {
  const PwGuard::TimePoint t{std::chrono::milliseconds(1'700'000'000'123)};
  const PwGuardState s{.failures = {t, t + 1s}, .lockedUntil = t + 15min};
  EXPECT_EQ(encodePwGuardState(s), "locked_until 1700000900123\nfailure 1700000000123\nfailure 1700000001123\n");
  auto back = decodePwGuardState(encodePwGuardState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->failures, s.failures);
  EXPECT_EQ(back->lockedUntil, s.lockedUntil);
  EXPECT_TRUE(decodePwGuardState(""));
}

}  // namespace
}  // namespace pontis::device
