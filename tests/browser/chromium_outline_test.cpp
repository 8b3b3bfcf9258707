// Outlines of the fixture pages in the real Chromium, checked line by line
// against reviewed golden files (tests/browser/golden/<page>.outline).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/chromium_fixture.hpp"
#include "browser/outline_text.hpp"

namespace pontis::browser::testing {
namespace {

// Returns lines without their newline. A final newline adds no empty line, and an empty string
// gives no lines.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream ss(s);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

struct GoldenCase {
  std::string page;
  // Strings handed to the redactor that must not appear anywhere in the raw outline.
  std::vector<std::string> secrets;
};

// Lets gtest show a case by its page name alone.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.page; }

class OutlineGolden : public ChromiumTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(OutlineGolden, MatchesLineByLine) {
  const auto& c = GetParam();
  auto tab = open("/" + c.page);
  ASSERT_TRUE(tab);
  // Pages with frames get a fixed half-second wait after open has settled.
  if (c.page.starts_with("iframe") || c.page == "passwords") {
    // Frames load after their parent's load event on a slow machine.
    std::this_thread::sleep_for(500ms);
  }
  if (const char* dir = std::getenv("PONTIS_RECORD_AX_DIR")) {
    // Seeds for the outline fuzzer: the page's tree as the browser sent it.
    auto ax = tab->call(ctx_, "Accessibility.getFullAXTree");
    if (ax) std::ofstream(std::string(dir) + "/" + c.page + ".json") << ax->dump();
  }
  auto snap = tab->snapshot(ctx_, outlineRedactor(c.secrets), {});
  ASSERT_TRUE(snap) << snap.error().message();
  std::string text = snap->outline.text;
  // The port changes between runs, so both site names are swapped for placeholders before
  // comparing with the golden file.
  replaceAll(text, "127.0.0.1:" + std::to_string(server_.port()), "{{HOST}}");
  replaceAll(text, "localhost:" + std::to_string(server_.port()), "{{OTHER}}");

  std::ifstream f(std::string(PONTIS_SOURCE_DIR) + "/tests/browser/golden/" + c.page + ".outline");
  std::stringstream want;
  want << f.rdbuf();
  const auto got = splitLines(text);
  const auto expected = splitLines(want.str());
  // A missing or empty golden file fails here and prints the outline, which can then be reviewed
  // and saved as the golden file.
  ASSERT_FALSE(expected.empty()) << "no golden file; the outline was:\n" << text;
  for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < expected.size() ? expected[i] : "<extra>") << "line " << i + 1;
  }
  // The whole outline is printed once, after all the per-line failures.
  if (HasFailure()) ADD_FAILURE() << "the whole outline:\n" << text;
  EXPECT_FALSE(snap->outline.truncated);
  // This is checked on the outline text before the placeholders went in.
  for (const auto& s : c.secrets) EXPECT_EQ(snap->outline.text.find(s), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pages, OutlineGolden,
                         ::testing::Values(GoldenCase{"login", {}}, GoldenCase{"lists", {}}, GoldenCase{"combobox", {}},
                                           GoldenCase{"iframe-same", {}}, GoldenCase{"iframe-cross", {}},
                                           GoldenCase{"long-name", {}}, GoldenCase{"secret", {"open sesame 42"}},
                                           GoldenCase{"passwords", {}}),
                         [](const auto& info) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so "iframe-cross" becomes "iframe_cross".
                           std::string n = info.param.page;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace pontis::browser::testing
