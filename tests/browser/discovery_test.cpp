// Which accounts may drive a browser, and which browser is found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "browser/discovery.hpp"
#include "support/temp_dir.hpp"

namespace pontis::browser {
namespace {

namespace fs = std::filesystem;

// Each case gives an account, a system name, a display environment, and whether that account may
// drive a browser.
TEST(BrowserDesktopUser, AccountsSystemsAndDisplays) {
  const struct {
    const char* user;
    const char* os;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {"alice", "linux", {{"DISPLAY", ":0"}}, true},
      {"alice", "linux", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {"alice", "linux", {}, false},
      {" Root ", "linux", {{"DISPLAY", ":0"}}, false},
      {"root", "darwin", {}, false},
      {"root", "windows", {}, true},
      {"SYSTEM", "windows", {}, false},
      {"NT AUTHORITY\\System", "windows", {}, false},
      {"\\system", "windows", {}, false},
      {"mysystem", "windows", {}, true},
      {"alice", "darwin", {}, true},
  };
  // On linux an ordinary account needs DISPLAY or WAYLAND_DISPLAY, and root is refused even padded
  // and capitalised. On windows "root" passes, SYSTEM is refused in each spelling shown, and
  // "mysystem" passes.
  for (const auto& c : cases) {
    // Variables absent from a case read as empty strings.
    const auto env = [&](const std::string& k) { return c.env.contains(k) ? c.env.at(k) : std::string(); };
    EXPECT_EQ(browserDesktopUser(c.user, c.os, env), c.want) << c.user << " on " << c.os;
  }
}

// Writes the content and makes the file executable for everyone.
void executable(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), 0755);
}

// Directory a holds a chromium script that execs the snap binary and a google-chrome directory; b
// holds a chromium script and an empty microsoft-edge script.
TEST(FindBrowser, FirstCandidateOnThePathSkippingSnapWrappers) {
  testing::TempDir a, b;
  executable(a.file("chromium"), "#!/bin/sh\nexec /snap/bin/chromium \"$@\"\n");
  executable(b.file("chromium"), "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
  executable(b.file("microsoft-edge"), "#!/bin/sh\n");
  fs::create_directory(a.file("google-chrome"));  // a directory is not a browser
  const std::string path = a.path() + ":relative:" + b.path();
  auto found = findBrowser(browserCandidates(), path);
  ASSERT_TRUE(found);
  // With both present in b, edge is chosen over chromium.
  EXPECT_EQ(found->name, "edge");
  EXPECT_EQ(found->path, b.file("microsoft-edge"));
  fs::remove(b.file("microsoft-edge"));
  // Without edge, the search falls back to chromium and passes over the snap wrapper in a, even
  // though a comes first on the path.
  found = findBrowser(browserCandidates(), path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, b.file("chromium")) << "the snap wrapper earlier on the path is skipped";
  EXPECT_EQ(found->name, "chromium");
  // browserExists rejects the snap wrapper and a directory, and accepts a full path with an empty
  // search path.
  EXPECT_FALSE(browserExists("chromium", a.path()));
  EXPECT_FALSE(browserExists(a.file("google-chrome"), ""));
  EXPECT_TRUE(browserExists(b.file("chromium"), ""));
}

}  // namespace
}  // namespace pontis::browser
