// The lockout against guessing the unattended password, on a fake clock.
#include "device/pw_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "crypto/base64.hpp"
#include "crypto/pbkdf2.hpp"
#include "device/unattended_password.hpp"

namespace pontis::device {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_FALSE(check("right"));
  EXPECT_EQ(verified_, before) << "a locked guard refuses without a derivation";
  EXPECT_EQ(warnings(kRefused), 2u);
  now_ += 1s;
  EXPECT_TRUE(check("right"));
}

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

TEST_F(GuardTest, SucceedDoesNotLiftALockout) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard_.fail(now_));
  EXPECT_TRUE(guard_.fail(now_));
  guard_.succeed();
  EXPECT_TRUE(guard_.locked(now_ + 14min));
  EXPECT_FALSE(guard_.locked(now_ + 15min));
}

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
  auto key = crypto::pbkdf2HmacSha256("right", "0123456789abcdef", 100000, 32);
  ASSERT_TRUE(key);
  auto raw = [](std::string_view d) { return crypto::base64Encode(d, crypto::Base64Form::kRawStd); };
  const std::string hash = raw("0123456789abcdef") + "$100000$" + raw(*key);
  ASSERT_TRUE(validPasswordHash(hash));

  PwGuard guard;
  std::atomic<int> running{0}, maxRunning{0}, verifications{0}, accepted{0};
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
  std::latch start(20);
  std::vector<std::jthread> guesses;
  for (int i = 0; i < 20; ++i) {
    guesses.emplace_back([&, i] {
      start.arrive_and_wait();
      if (checkUnattendedPassword(guard, true, hash, "guess-" + std::to_string(i), core::Logger(), counting))
        ++accepted;
    });
  }
  guesses.clear();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_LE(verifications.load(), 5);
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_TRUE(guard.locked(guard.now()));
}

}  // namespace
}  // namespace pontis::device
