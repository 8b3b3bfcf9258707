/*
 * Checks the table-driven record codec, in which a constexpr array of Field entries maps JSON
 * member names to Sample's data members, and encodeFields and decodeFields both walk that one
 * table. Encoding writes members in table order and drops those flagged kOmitEmpty while they hold
 * their zero value. Decoding matches names without regard to case and skips unknown members. It
 * refuses a value of the wrong JSON kind or one outside the member's range.
 */
#include "core/json_fields.hpp"

#include <gtest/gtest.h>

namespace pontis::core::json {
namespace {

struct Sample {
  std::string name;
  int64_t count = 0;
  int small = 0;
  double ratio = 0;
  bool enabled = true;  // a default that is not zero
  std::string note;
};

// The optional third element, kOmitEmpty, marks a member to be left out of output when empty;
// small and enabled lack it, so they appear even as 0 or false.
constexpr Field<Sample> kSampleFields[] = {
    {"name", &Sample::name},       {"count", &Sample::count, kOmitEmpty},
    {"small", &Sample::small},     {"ratio", &Sample::ratio, kOmitEmpty},
    {"enabled", &Sample::enabled}, {"note", &Sample::note, kOmitEmpty},
};

TEST(JsonFields, EncodesInTableOrderLeavingOutEmptyOptionalMembers) {
  EXPECT_EQ(encodeFields<Sample>(Sample{}, kSampleFields), R"({"name":"","small":0,"enabled":true})");
  const Sample full{"<a>", -3, 7, 0.5, false, "n"};
  EXPECT_EQ(encodeFields<Sample>(full, kSampleFields),
            R"({"name":"\u003ca\u003e","count":-3,"small":7,"ratio":0.5,"enabled":false,"note":"n"})");
}

TEST(JsonFields, DecodesLenientlyAndReadsMissingMembersAsZero) {
  struct Case {
    const char* json;
    bool ok;
    std::string name;
    int64_t count;
    int small;
    bool enabled;
  } cases[] = {
      {R"({"name":"x","count":5,"small":2,"enabled":true,"extra":[1]})", true, "x", 5, 2, true},
      {R"({"NAME":"y"})", true, "y", 0, 0, false},  // other case matches; "enabled" missing is false
      {R"({"name":null,"count":null})", true, "", 0, 0, false},
      {"null", true, "", 0, 0, true},  // the zero record as constructed
      {R"({"count":"5"})", false, "", 0, 0, false},
      {R"({"small":4294967296})", false, "", 0, 0, false},
      {R"({"enabled":1})", false, "", 0, 0, false},
      {"[1]", false, "", 0, 0, false},
      {"{", false, "", 0, 0, false},
  };
  // Missing members read as zero, so an absent "enabled" gives false even though Sample defaults
  // to true, while the literal null leaves the default record. A string for count, 2^32 for the
  // int member small, 1 for a bool, an array or a truncated object each fail the whole decode.
  for (const auto& c : cases) {
    const auto got = decodeFields<Sample>(c.json, kSampleFields);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(got->name, c.name) << c.json;
    EXPECT_EQ(got->count, c.count) << c.json;
    EXPECT_EQ(got->small, c.small) << c.json;
    EXPECT_EQ(got->enabled, c.enabled) << c.json;
  }
}

TEST(JsonFields, RoundTripsEveryKindOfMember) {
  const Sample in{"s", 1ll << 40, -5, 2.25, false, "é"};
  // Encoding and then decoding with the same table must restore each member; 1ll << 40 checks that
  // count keeps more than 32 bits, and the non-ASCII note checks that UTF-8 text passes through
  // unchanged.
  const auto out = decodeFields<Sample>(encodeFields<Sample>(in, kSampleFields), kSampleFields);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->name, in.name);
  EXPECT_EQ(out->count, in.count);
  EXPECT_EQ(out->small, in.small);
  EXPECT_EQ(out->ratio, in.ratio);
  EXPECT_EQ(out->enabled, in.enabled);
  EXPECT_EQ(out->note, in.note);
}

}  // namespace
}  // namespace pontis::core::json
