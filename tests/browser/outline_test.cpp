// The outline builder on small hand-made accessibility trees.
#include <gtest/gtest.h>

#include "browser/outline.hpp"
#include "browser/page_tree.hpp"

namespace pontis::browser {
namespace {

struct N {
  std::string id;
  std::string role;
  std::string name;
  std::vector<std::string> kids;
  int64_t backend = 0;
  std::string value;
  std::vector<AxProperty> props;
  bool ignored = false;
};

// Nodes in the order given; parents are derived from the child lists.
std::vector<AxNode> tree(const std::vector<N>& ns) {
  std::vector<AxNode> out;
  for (const auto& n : ns) {
    AxNode a;
    a.nodeId = n.id;
    a.role = n.role;
    a.name = n.name;
    a.childIds = n.kids;
    a.backendId = n.backend;
    a.value = n.value;
    a.properties = n.props;
    a.ignored = n.ignored;
    out.push_back(a);
  }
  // Parents are filled in a second pass because a child may be listed before its parent. Each node
  // scans every node's child list, so if several nodes list the same child the last one in order
  // wins; in the cycle test node "2" lists itself and so becomes its own parent.
  for (auto& a : out) {
    for (const auto& p : out) {
      if (std::find(p.childIds.begin(), p.childIds.end(), a.nodeId) != p.childIds.end()) a.parentId = p.nodeId;
    }
  }
  return out;
}

Outline outlineOf(const std::vector<N>& ns, NodeIdSet passwords = {}, NodeIdSet secrets = {}) {
  return buildOutline("T", "http://x/", {OutlineFrame{"F", "main", tree(ns), 0}}, passwords, {}, nullptr, secrets);
}

// Skips the "Page:" and "URL:" header lines by cutting after the newline that follows "URL: ". If
// "URL: " were absent, both finds give npos and npos + 1 wraps to 0, so the whole text comes back.
std::string body(const Outline& o) { return o.text.substr(o.text.find('\n', o.text.find("URL: ")) + 1); }

TEST(Outline, LoginFormWithReferencesValuesAndPassword) {
  const auto o = outlineOf({{"1", "RootWebArea", "Sign in", {"2", "3", "4"}},
                            {"2", "textbox", "Email", {}, 10, "a"},
                            {"3", "textbox", "Password", {}, 11, "hunter2"},
                            {"4", "button", "Sign in", {"5"}, 12},
                            {"5", "StaticText", "Sign in", {"6"}},
                            {"6", "InlineTextBox", "Sign in"}},
                           {11});
  // The root web area prints no line, controls get refs numbered from 1 in output order, the
  // password value is replaced by "(password)", and the button's StaticText and InlineTextBox,
  // which only repeat "Sign in", vanish.
  EXPECT_EQ(o.text,
            "Page: T\nURL: http://x/\n"
            "  [1] textbox \"Email\" value=\"a\"\n"
            "  [2] textbox \"Password\" (password)\n"
            "  [3] button \"Sign in\"\n");
  ASSERT_EQ(o.refs.size(), 3u);
  // Ref 2 is the password field: its backend id 11, its role, its name and frame id "F".
  EXPECT_EQ(o.refs.at(2), (OutlineRef{11, "textbox", "Password", "F"}));
  EXPECT_FALSE(o.truncated);
}

TEST(Outline, TextThatRepeatsAControlsNameIsDropped) {
  // Label text then its field; a link then its own text; a control's children unseen.
  const auto o = outlineOf({{"1", "RootWebArea", "", {"2", "3", "4", "5", "6"}},
                            {"2", "StaticText", "Next"},
                            {"3", "link", "Next", {"7"}, 20},
                            {"4", "StaticText", "Next"},
                            {"5", "StaticText", "Other"},
                            {"6", "button", "Go", {"8"}, 21},
                            {"7", "image", "arrow"},
                            {"8", "link", "inner", {}, 22}});
  // Text "Next" is dropped both before and after the link it duplicates. The link's image and the
  // button's inner link are children of controls, so they print nothing and take no ref, which is
  // why the button gets ref 2. "Other" prints as plain text without a ref.
  EXPECT_EQ(body(o),
            "  [1] link \"Next\"\n"
            "  text \"Other\"\n"
            "  [2] button \"Go\"\n");
}

TEST(Outline, StructuresNamedUnnamedAndEmpty) {
  const auto o = outlineOf({{"1", "RootWebArea", "", {"2", "5", "6", "8"}},
                            {"2", "group", "", {"3"}},
                            {"3", "StaticText", "in a group"},
                            {"5", "list", "", {}},
                            {"6", "list", "", {"7"}},
                            {"7", "listitem", "", {"9"}},
                            {"9", "StaticText", "item"},
                            {"8", "navigation", "Main", {"10"}},
                            {"10", "heading", "Main", {"11"}},
                            {"11", "StaticText", "Main"}});
  // An unnamed group around one text prints only that text at the group's depth, and the childless
  // list prints nothing. An unnamed list with content keeps its line while its unnamed listitem
  // folds away, and the heading's text repeating "Main" is dropped. Each level indents by two more
  // spaces.
  EXPECT_EQ(body(o),
            "  text \"in a group\"\n"
            "  list\n"
            "    text \"item\"\n"
            "  navigation \"Main\"\n"
            "    heading \"Main\"\n");
}

TEST(Outline, FramesSitWhereTheirElementIsAndStrayOnesAtTheEnd) {
  // The last field of each frame is the backend id of the element that owns it: F1's 50 matches
  // the Iframe node, so F1 prints in that node's place. F2 and F4 match no element and follow the
  // main frame's content. F3 adds nothing because its root has no children. F4 has no nodes and
  // the extra true, so it prints only its name and "(content not readable)".
  const std::vector<OutlineFrame> frames = {
      {"F0", "main",
       tree({{"1", "RootWebArea", "Top", {"2", "3", "4"}},
             {"2", "StaticText", "before"},
             {"3", "Iframe", "", {}, 50},
             {"4", "StaticText", "after"}}),
       0},
      {"F1", "inner", tree({{"a", "RootWebArea", "Inner", {"b"}}, {"b", "button", "Inside", {}, 7}}), 50},
      {"F2", "http://stray/", tree({{"c", "RootWebArea", "", {"d"}}, {"d", "StaticText", "lost"}}), 99},
      {"F3", "empty", tree({{"e", "RootWebArea", "", {}}}), 98},
      {"F4", "elsewhere", {}, 97, true},
  };
  const auto o = buildOutline("Top", "http://x/", frames, {}, {}, nullptr, {});
  EXPECT_EQ(body(o),
            "  text \"before\"\n"
            "  frame \"inner\"\n"
            "    [1] button \"Inside\"\n"
            "  text \"after\"\n"
            "  frame \"http://stray/\"\n"
            "    text \"lost\"\n"
            "  frame \"elsewhere\" (content not readable)\n");
  // Refs record the frame whose tree held the node, so ref 1 points into F1.
  EXPECT_EQ(o.refs.at(1).frameId, "F1");
}

TEST(Outline, ComboboxOptionsInsideAPopupHaveNoReferences) {
  const auto o = outlineOf({{"1", "RootWebArea", "", {"2"}},
                            {"2", "combobox", "Size", {"3"}, 30, "Medium", {{"expanded", "false"}}},
                            {"3", "MenuListPopup", "", {"4", "5"}},
                            {"4", "option", "Small", {}, 31, "", {{"selected", "false"}}},
                            {"5", "option", "Medium", {}, 32, "", {{"selected", "true"}}}});
  // The MenuListPopup prints no line, and its options are shown under the combobox without refs;
  // only "selected" true adds a flag. The combobox's expanded false adds nothing here, while the
  // button in the next test shows "(collapsed)" for it.
  EXPECT_EQ(body(o),
            "  [1] combobox \"Size\" value=\"Medium\"\n"
            "    option \"Small\"\n"
            "    option \"Medium\" (selected)\n");
  EXPECT_EQ(o.refs.size(), 1u);
}

TEST(Outline, FlagsFocusableGenericsAndSecretNodes) {
  // Backend 44 is in the secret set, so its value is replaced by "(secret)". A radio with no
  // checked property reads as "(unchecked)", and a focusable generic prints as "element" and gets
  // a ref.
  const auto o = outlineOf({{"1", "RootWebArea", "", {"2", "3", "4", "5", "6", "7"}},
                            {"2", "checkbox", "Keep", {}, 40, "", {{"checked", "true"}, {"focused", "true"}}},
                            {"3", "radio", "One", {}, 41},
                            {"4", "button", "Menu", {}, 42, "", {{"expanded", "false"}, {"disabled", "true"}}},
                            {"5", "generic", "Card", {}, 43, "", {{"focusable", "true"}}},
                            {"6", "textbox", "Token", {}, 44, "s3cr3t-value"},
                            {"7", "tab", "Home", {}, 45, "", {{"selected", "true"}}}},
                           {}, {44});
  EXPECT_EQ(body(o),
            "  [1] checkbox \"Keep\" (checked) (focused)\n"
            "  [2] radio \"One\" (unchecked)\n"
            "  [3] button \"Menu\" (collapsed) (disabled)\n"
            "  [4] element \"Card\"\n"
            "  [5] textbox \"Token\" (secret)\n"
            "  [6] tab \"Home\" (selected)\n");
}

TEST(Outline, EndsAtTheLastWholeLineThatFits) {
  std::vector<N> ns{{"root", "RootWebArea", "", {}}};
  for (int i = 0; i < 400; ++i) {
    const std::string id = "b" + std::to_string(i);
    ns[0].kids.push_back(id);
    ns.push_back({id, "button", std::string(90, 'a' + i % 26), {}, 1000 + i});
  }
  const auto o = outlineOf(ns);
  // 400 buttons of about 108 bytes each far exceed the limit.
  EXPECT_TRUE(o.truncated);
  EXPECT_LE(o.text.size(), kOutlineLimit);
  EXPECT_EQ(o.text.back(), '\n');
  // Each line: 2 + "[n] " + 'button "' + 90 + '"' + line end.
  const size_t lines = std::count(o.text.begin(), o.text.end(), '\n') - 2;
  EXPECT_EQ(o.refs.size(), lines);
  EXPECT_TRUE(o.refs.contains(static_cast<int>(lines)));
  EXPECT_FALSE(o.refs.contains(static_cast<int>(lines) + 1));
  // A button line is 2 + up to 6 for "[n] " + 8 for 'button "' + 90 + 1 + 1, at most 108 bytes. So
  // if more than 110 bytes were still free, one more line would have fitted.
  EXPECT_GT(o.text.size() + 110, kOutlineLimit) << "it stopped early";
}

TEST(Outline, CyclesAndDeepNestingAreCutNotFollowed) {
  // Node "2" lists itself as a child; the output shows "x" once and reports truncation instead of
  // repeating it.
  const auto cyc =
      outlineOf({{"1", "RootWebArea", "", {"2"}}, {"2", "group", "", {"3", "2"}}, {"3", "StaticText", "x"}});
  EXPECT_TRUE(cyc.truncated);
  EXPECT_EQ(body(cyc), "  text \"x\"\n");
  std::vector<N> deep;
  // A chain of 1501 nested nodes; the outline stops before the StaticText at the bottom and
  // reports truncation.
  for (int i = 0; i < 1500; ++i) deep.push_back({std::to_string(i), "generic", "", {std::to_string(i + 1)}});
  deep.push_back({"1500", "StaticText", "bottom"});
  const auto d = outlineOf(deep);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.text.find("bottom"), std::string::npos);
}

TEST(Outline, HeaderAlwaysComesEvenWhenNothingElseFits) {
  // With no frames only the header is built. The 400-character title is cut to 300 characters plus
  // an ellipsis, and the newline inside the URL becomes a space, so a URL cannot add a line.
  const auto o = buildOutline(std::string(400, 't'), "http://x/\nnext", {}, {}, {}, nullptr, {});
  EXPECT_EQ(o.text, "Page: " + std::string(300, 't') + "…\nURL: http://x/ next\n");
}

TEST(PageTree, FramesInPreOrderAndPasswordInputsEverywhere) {
  const auto tree = core::json::parse(R"({"frame":{"id":"A","url":"u"},"childFrames":[
      {"frame":{"id":"B","name":"b"},"childFrames":[{"frame":{"id":"C"}}]},{"frame":{"id":"D"}}]})");
  ASSERT_TRUE(tree);
  std::vector<std::string> ids;
  for (const auto& f : flattenFrames(*tree)) ids.push_back(f.id);
  // Frames come out depth first, each parent before its children: A, then B and its child C, then
  // D.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "D"}));

  const auto dom = core::json::parse(R"({"nodeName":"#document","children":[
      {"nodeName":"INPUT","backendNodeId":1,"attributes":["TYPE"," Password "]},
      {"nodeName":"input","backendNodeId":2,"attributes":["type","text"]},
      {"nodeName":"DIV","backendNodeId":3,"shadowRoots":[{"nodeName":"input","backendNodeId":4,"attributes":["type","password"]}]},
      {"nodeName":"TEMPLATE","backendNodeId":5,"templateContent":{"nodeName":"INPUT","backendNodeId":6,"attributes":["type","password"]}},
      {"nodeName":"IFRAME","backendNodeId":7,"frameId":"X","attributes":["src","http://other/"],
       "contentDocument":{"nodeName":"INPUT","backendNodeId":8,"attributes":["type","password"]}},
      {"nodeName":"IFRAME","backendNodeId":9,"frameId":"Y","attributes":["name","remote","src","http://far/"]}]})");
  ASSERT_TRUE(dom);
  const auto facts = scanDom(*dom);
  // Password inputs are found with case ignored and the type value trimmed (node 1). The scan also
  // enters shadow roots (4), template content (6) and an iframe's content document (8); node 2 is
  // a text input.
  EXPECT_EQ(facts.passwords, (NodeIdSet{1, 4, 6, 8}));
  ASSERT_EQ(facts.frameOwners.size(), 2u);
  // The owner's name is its name attribute if present, otherwise its src, and hasDocument follows
  // whether contentDocument was given.
  for (const auto& o : facts.frameOwners) {
    if (o.frameId == "Y") {
      EXPECT_EQ(o.name, "remote");
      EXPECT_FALSE(o.hasDocument);
    } else {
      EXPECT_EQ(o.name, "http://other/");
      EXPECT_TRUE(o.hasDocument);
    }
  }
}

TEST(AxString, EveryKindOfValue) {
  const auto nodes = core::json::parse(R"({"nodes":[{"nodeId":"1","role":{"value":"x"},"properties":[
      {"name":"b","value":{"type":"boolean","value":true}},
      {"name":"i","value":{"type":"integer","value":3}},
      {"name":"f","value":{"type":"number","value":0.5}},
      {"name":"big","value":{"type":"number","value":1e21}},
      {"name":"o","value":{"type":"x","value":{"k":1}}},
      {"name":"none","value":{"type":"x"}}]}, "junk", {"nodeId":"2","backendDOMNodeId":"bad"}]})");
  ASSERT_TRUE(nodes);
  // The "junk" string entry is skipped, leaving two nodes, and a non-numeric backendDOMNodeId
  // leaves backendId at 0.
  const auto ax = decodeAxNodes(*nodes);
  ASSERT_EQ(ax.size(), 2u);
  EXPECT_EQ(axProp(ax[0], "b"), "true");
  EXPECT_EQ(axProp(ax[0], "i"), "3");
  EXPECT_EQ(axProp(ax[0], "f"), "0.5");
  // A large number prints with all its digits rather than in exponent form, an object value prints
  // as compact JSON, and a property with no value field gives an empty string.
  EXPECT_EQ(axProp(ax[0], "big"), "1000000000000000000000");
  EXPECT_EQ(axProp(ax[0], "o"), R"({"k":1})");
  EXPECT_EQ(axProp(ax[0], "none"), "");
  EXPECT_EQ(ax[1].backendId, 0);
}

}  // namespace
}  // namespace pontis::browser
