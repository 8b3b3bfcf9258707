/*
 * Tests Error, Sentinel, ErrorDetail, Result and Status. Wrapping prefixes the message with
 * "prefix: " and keeps the cause reachable, so is() finds a sentinel by identity and as<T>() finds
 * a typed detail through any depth of wrapping. errnoText gives the system's message for an errno
 * in lower case.
 */
#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/errno_text.hpp"

namespace pontis::core {
namespace {

// kClosed and kOther share their text so the test can show that is() ignores the message.
constexpr Sentinel kClosed{"connection closed"};
constexpr Sentinel kOther{"connection closed"};  // same text, different identity

TEST(Error, WrappingJoinsPrefixAndCauseAndKeepsSentinelIdentity) {
  Error base(kClosed);
  Error wrapped = Error::wrap("read", Error::wrap("dial", base));
  EXPECT_EQ(wrapped.message(), "read: dial: connection closed");
  EXPECT_TRUE(is(wrapped, kClosed));
  EXPECT_FALSE(is(wrapped, kOther)) << "identity, not text, decides";
  // A plain Error with the same text carries no sentinel.
  EXPECT_FALSE(is(Error("connection closed"), kClosed));
}

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};
struct OtherDetail : ErrorDetail {};

TEST(Error, DetailIsFoundThroughWrapping) {
  // withDetail attaches a detail object; the message text stays independent of it.
  Error typed = Error("502: ").withDetail(std::make_shared<StatusDetail>(502));
  Error wrapped = Error::wrap("register", typed);
  ASSERT_NE(as<StatusDetail>(wrapped), nullptr);
  EXPECT_EQ(as<StatusDetail>(wrapped)->status, 502);
  EXPECT_EQ(wrapped.message(), "register: 502: ");
  // as<T> matches the detail's type, so another ErrorDetail subclass gives nullptr.
  EXPECT_EQ(as<OtherDetail>(wrapped), nullptr);
  EXPECT_EQ(as<StatusDetail>(Error("plain")), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // fail() converts into a failed Result<int>; returning an int gives a value.
    if (v % 2) return fail("odd: " + std::to_string(v));
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd: 3");
  // failWrap both prefixes the message and keeps the sentinel reachable.
  Status st = failWrap("outer", Error(kClosed));
  EXPECT_TRUE(is(st.error(), kClosed));
}

TEST(Error, ErrnoTextIsTheSystemsWordsInLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(ESRCH), "no such process");
  EXPECT_EQ(errnoText(0), "success");
}

}  // namespace
}  // namespace pontis::core
