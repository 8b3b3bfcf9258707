// The text decoder of accessibility trees against the decoder over a parsed
// document: the same nodes for recorded trees and for every odd shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/ax_decode.hpp"
#include "browser/cdp_envelope.hpp"
#include "core/json.hpp"

namespace pontis::browser {
namespace {

// Flattens every field of each node, properties and child ids included, into one line per node.
// Two decodings then compare as a single string, and a mismatch shows which node and field differ.
std::string describe(const std::vector<AxNode>& nodes) {
  std::string s;
  for (const auto& n : nodes) {
    s += "{" + n.nodeId + (n.ignored ? " ignored" : "") + " role=" + n.role + " name=" + n.name + " value=" + n.value +
         " parent=" + n.parentId + " backend=" + std::to_string(n.backendId) + " props=";
    for (const auto& p : n.properties) s += p.name + ":" + p.value + ",";
    s += " children=";
    for (const auto& c : n.childIds) s += c + ",";
    s += "}\n";
  }
  return s;
}

// The text decoder must succeed and give the same nodes as parsing the JSON first and decoding the
// parsed value. Text that does not parse fails the test here.
void expectSameAsParsed(std::string_view text) {
  auto viaText = decodeAxNodesText(text);
  ASSERT_TRUE(viaText) << viaText.error().message();
  auto parsed = core::json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(describe(*viaText), describe(decodeAxNodes(*parsed)));
}

TEST(AxDecodeText, RecordedTreesDecodeAsWhenParsed) {
  // Reads every file in the recorded outline corpus under the source tree. The count guards
  // against an empty directory passing with no checks.
  const std::filesystem::path dir = std::filesystem::path(PONTIS_SOURCE_DIR) / "fuzz/corpus/outline";
  int trees = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path());
    std::stringstream text;
    text << f.rdbuf();
    SCOPED_TRACE(e.path().filename().string());
    expectSameAsParsed(text.str());
    ++trees;
  }
  EXPECT_GT(trees, 0) << "no recorded trees in " << dir;
}

TEST(AxDecodeText, OddShapesDecodeAsWhenParsed) {
  // Each case must decode the same way by both routes. The cases cover non-string values, repeated
  // members where the last occurrence wins, wrong-kind entries that are skipped, top levels that
  // are not an object, and string escapes.
  const char* cases[] = {
      R"({"nodes":[{"nodeId":"1","role":{"value":"button"},"name":{"value":"Go","sources":[{"value":{"value":"x"}}]}}]})",
      // Values that are not strings, and objects or arrays as values.
      R"({"nodes":[{"nodeId":"1","name":{"value":12},"value":{"value":1.5},"role":{"value":true}}]})",
      R"({"nodes":[{"nodeId":"1","name":{"value":{"b":[1,{"c":null}],"a":"x"}},"value":{"value":[1,"two",[3]]}}]})",
      R"({"nodes":[{"nodeId":"1","backendDOMNodeId":18446744073709551615,"properties":[{"name":"n","value":{"value":-3}}]}]})",
      // A member seen twice: the second counts, whatever it is.
      R"({"nodes":[{"nodeId":"1","nodeId":2,"role":{"value":"a"},"role":"b","childIds":["x"],"childIds":["y","z"]}]})",
      R"({"nodes":[{"name":{"value":"a","value":"b"}}],"nodes":[{"nodeId":"second"}]})",
      R"({"nodes":[{"nodeId":"1"}],"nodes":{"nodeId":"not a list"}})",
      // Entries and members of the wrong kind are passed over.
      R"({"nodes":[1,"two",null,[{"nodeId":"nested"}],{"nodeId":"ok","childIds":["a",1,["b"],{"c":"d"}]}]})",
      R"({"nodes":[{"properties":[{"value":{"value":"no name"}},{"name":5},{"name":"p","value":"plain"},{"name":"q"}]}]})",
      R"({"nodes":[{"ignored":"yes","parentId":7,"backendDOMNodeId":1.5,"name":{"value":"x"},"name":{"other":1}}]})",
      R"({"other":{"nodes":[{"nodeId":"inner"}]}})",
      R"([{"nodes":[]}])",
      R"(null)",
      R"({})",
      "{\"nodes\":[{\"nodeId\":\"caf\\u00e9\",\"name\":{\"value\":\"line\\nbreak \\\"quoted\\\"\"}}]}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    expectSameAsParsed(c);
  }
}

// Truncated JSON and empty input fail. A 0xFF byte inside a string is not an error: it becomes
// U+FFFD, the bytes EF BF BD.
TEST(AxDecodeText, InvalidTextFailsAndBadBytesAreReplaced) {
  EXPECT_FALSE(decodeAxNodesText(R"({"nodes":[{"nodeId":"1"})"));
  EXPECT_FALSE(decodeAxNodesText(""));
  auto bad = decodeAxNodesText("{\"nodes\":[{\"nodeId\":\"a\xff\"}]}");
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_EQ((*bad)[0].nodeId, "a\xef\xbf\xbd");
}

// scanCdpEnvelope returns the raw text of the top-level id, method, result and error members only.
// In the first case, the nested id and method inside result do not count. method keeps its quotes,
// and escaped quotes or brackets inside strings do not end a value early.
TEST(CdpEnvelope, FindsTheTopLevelMembersOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* id;
    const char* method;
    const char* result;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":7,"result":{"nodes":[{"id":1,"method":"x"}]},"sessionId":"S"})", true, "7", "",
       R"({"nodes":[{"id":1,"method":"x"}]})", ""},
      {R"( { "id" : 3 , "error" : {"code":-32000,"message":"a \"}\" b"} } )", true, "3", "", "",
       R"({"code":-32000,"message":"a \"}\" b"})"},
      {R"({"method":"Page.loadEventFired","params":{"timestamp":1.5}})", true, "", R"("Page.loadEventFired")", "", ""},
      {R"({"id":1,"result":"a\\"})", true, "1", "", R"("a\\")", ""},
      {R"({"id":1,"result":[1,2,{"a":"]"}]})", true, "1", "", R"([1,2,{"a":"]"}])", ""},
      {R"({})", true, "", "", "", ""},
      {R"({"id":1,"result":{"a":1})", false, "", "", "", ""},
      {R"({"id":1,"result":"open)", false, "", "", "", ""},
      {R"({"id":1} trailing)", false, "", "", "", ""},
      {R"({"id":,"result":1})", false, "", "", "", ""},
      {R"([1,2])", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = scanCdpEnvelope(c.text);
    // Broken or non-object text gives no envelope, and the member checks are skipped for that
    // case.
    ASSERT_EQ(env.has_value(), c.ok);
    if (!env) continue;
    EXPECT_EQ(env->id, c.id);
    EXPECT_EQ(env->method, c.method);
    EXPECT_EQ(env->result, c.result);
    EXPECT_EQ(env->error, c.error);
  }
}

}  // namespace
}  // namespace pontis::browser
