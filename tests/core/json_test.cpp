/*
 * Exercises the low-level JSON layer, which matches the output of Go's encoding/json: quote and
 * number produce string and number text, and ObjectWriter builds an object member by member in
 * call order. ObjectReader, driven by decode, reads members into a struct through a
 * caller-supplied function. parse and dump wrap a generic Value and replace invalid UTF-8 with
 * U+FFFD; parse reports bad input through an empty result.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace pontis::core::json {
namespace {

TEST(JsonString, EscapesLikeGo) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
      {"bad\xff\xfe"
       "end",
       true, R"("bad\ufffd\ufffdend")"},
      {"cut \xe2\x80", true, R"("cut \ufffd\ufffd")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", false, R"("\u2028|\u2029")"},
      {"Live — remote", true, "\"Live — remote\""},
      {"\x7f", true, "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in, c.html), c.want) << c.in;
}

// Plain decimal is used from 1e-6 up to just below 1e21 and exponent form outside that range, with
// no padding in the exponent; integral values print without a fraction.
TEST(JsonNumber, FloatsLikeGo) {
  EXPECT_EQ(number(1.5), "1.5");
  EXPECT_EQ(number(100), "100");
  EXPECT_EQ(number(0), "0");
  EXPECT_EQ(number(1e-7), "1e-7");
  EXPECT_EQ(number(1e21), "1e+21");
  EXPECT_EQ(number(0.000001), "0.000001");
  EXPECT_EQ(number(-2.25), "-2.25");
}

TEST(ObjectWriter, KeepsOrderAndOmitsEmptyOptionalMembers) {
  ObjectWriter w;
  // The *Opt methods skip a member whose value is empty, false or zero, so scope, durable, n and
  // retry are absent; each method returns the writer so calls chain, and str applies the HTML
  // escaping.
  w.str("event", "connect").strOpt("scope", "").boolOpt("durable", false).i64Opt("n", 0).str("b", "<x>");
  // raw and rawOpt insert their text as the member value verbatim, without quoting or re-escaping.
  w.rawOpt("retry", "").raw("message", R"({"a":1})").boolOpt("ack", true).strings("list", {"a", "b"});
  EXPECT_EQ(std::move(w).finish(),
            R"({"event":"connect","b":"\u003cx\u003e","message":{"a":1},"ack":true,"list":["a","b"]})");
  EXPECT_EQ(ObjectWriter().text(), "{}");
  // stringMap emits keys in sorted order, not in the order given.
  EXPECT_EQ(stringMap({{"z", "1"}, {"a", "2"}}), R"({"a":"2","z":"1"})");
}

struct Rec {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::string raw;
  std::string inner;
};

// decode hands readRec its ObjectReader; each call names a key and its destination, and object
// descends into a nested member with a reader of its own.
void readRec(ObjectReader& r, Rec& out) {
  r.str("name", out.name).i64("count", out.count).boolean("on", out.on).strings("tags", out.tags).raw("raw", out.raw);
  r.object("sub", [&](ObjectReader& s) { s.str("x", out.inner); });
}

TEST(ObjectReader, DecodesLenientlyAndRefusesWrongKinds) {
  // COUNT reaches count only through the case-insensitive fallback, "unknown" is skipped, and raw
  // captures the member's bytes as written.
  auto ok =
      decode<Rec>(R"({"name":"a","COUNT":3,"unknown":[1,2],"tags":["t"],"raw":{"k":[1]},"sub":{"x":"y"}})", readRec);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->count, 3) << "keys fall back to a case-insensitive match";
  EXPECT_FALSE(ok->on);
  EXPECT_EQ(ok->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(ok->raw, R"({"k":[1]})");
  EXPECT_EQ(ok->inner, "y");

  auto nulls = decode<Rec>(R"({"name":null,"count":null})", readRec);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->name, "");

  // Each of these fails as a whole: a wrong kind, a fraction or a value beyond int64 for count, a
  // non-string tag or nested member, a non-object top level, truncated input or empty input. The
  // literal null passes and leaves the defaults.
  for (const char* bad : {R"({"name":5})", R"({"count":"5"})", R"({"count":1.5})", R"({"count":18446744073709551615})",
                          R"({"tags":[1]})", R"({"sub":{"x":1}})", "[1]", "\"text\"", "{", ""}) {
    EXPECT_FALSE(decode<Rec>(bad, readRec)) << bad;
  }
  EXPECT_TRUE(decode<Rec>("null", readRec));
}

TEST(Parse, NeverThrowsAndReplacesInvalidUtf8) {
  auto v = parse("{\"s\":\"a\xff\"}");
  ASSERT_TRUE(v);
  // The stray byte is stored as the three-byte UTF-8 replacement character.
  EXPECT_EQ((*v)["s"].get<std::string>(), "a\xef\xbf\xbd");
  EXPECT_FALSE(parse("{\"a\":}"));
  Value bad = std::string("\xff");
  // dump also repairs a Value that already holds invalid UTF-8.
  EXPECT_EQ(dump(bad), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace pontis::core::json
