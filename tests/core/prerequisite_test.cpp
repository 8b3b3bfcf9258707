// The test helper that decides what a missing prerequisite does: a skip would
// let a run pass untested, so only PONTIS_ALLOW_SKIP=1 allows one.
#include "support/prerequisite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace pontis::testing {
namespace {

// The helper lets each case invoke the macro while the fake reporter captures whatever it reports.
void needsTheThing(bool present) { PONTIS_REQUIRE(present, "the thing"); }

TEST(Prerequisite, MissingOneFailsUnlessSkippingIsAllowed) {
  // The current value is saved so the loop's setenv and unsetenv calls can be undone after all
  // cases.
  const char* saved = std::getenv("PONTIS_ALLOW_SKIP");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* allow;  // nullptr: unset
    bool present;
    int results;
    bool skipped;
  } cases[] = {{nullptr, false, 1, false}, {"0", false, 1, false},    {"yes", false, 1, false},
               {"1", false, 1, true},      {nullptr, true, 0, false}, {"1", true, 0, false}};
  // Only the exact value "1" turns a missing prerequisite into a skip; unset, "0" and "yes" give a
  // fatal failure, and a present prerequisite reports nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.allow ? c.allow : "unset") << " present " << c.present);
    if (c.allow) {
      setenv("PONTIS_ALLOW_SKIP", c.allow, 1);
    } else {
      unsetenv("PONTIS_ALLOW_SKIP");
    }
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // The fake reporter intercepts results on this thread, so the failure it records does not
      // fail this test.
      needsTheThing(c.present);
    }
    ASSERT_EQ(results.size(), c.results);
    if (c.results == 0) continue;
    const auto& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.skipped(), c.skipped);
    // A result is either a skip or a fatal failure, never both, and both kinds carry the same
    // message.
    EXPECT_EQ(r.fatally_failed(), !c.skipped);
    EXPECT_THAT(r.message(), ::testing::HasSubstr("missing prerequisite: the thing"));
  }
  if (before) {
    setenv("PONTIS_ALLOW_SKIP", before->c_str(), 1);
  } else {
    unsetenv("PONTIS_ALLOW_SKIP");
  }
}

}  // namespace
}  // namespace pontis::testing
