/*
 * Tests FlagSet, a command-line parser. Flags registered with stringVar, boolVar and intVar get
 * their defaults written at once. A flag takes one or two dashes and a value after "=" or in the
 * next argument; parsing stops at the first non-flag or at "--". Errors print the message and then
 * the usage text to the output sink. The Fixture registers five flags and collects all output in
 * out.
 */
#include "core/flags.hpp"

#include <gtest/gtest.h>

namespace pontis::core {
namespace {

struct Fixture {
  FlagSet fs{"pontis-remote"};
  std::string server, op;
  bool webrtc = false, verbose = false;
  int fps = 0;
  std::string out;
  Fixture() {
    fs.setOutput([this](const std::string& s) { out += s; });
    fs.stringVar(&server, "server", "https://api.example", "pontis-server base URL");
    fs.stringVar(&op, "operator", "", "operator email");
    fs.boolVar(&webrtc, "webrtc", true, "WebRTC P2P path");
    fs.boolVar(&verbose, "v", false, "verbose");
    fs.intVar(&fps, "fps", 15, "frames per second");
  }
};

TEST(FlagSet, AcceptsEverySpelling) {
  // A bare bool flag never takes the next argument, so "x" ends flag parsing and "-fps=5" is left
  // over. An int accepts 0x10 as 16, and a lone "-" counts as a non-flag.
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool webrtc;
    int fps;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "a"}, "a", true, 15, {}},
      {{"--server=b"}, "b", true, 15, {}},
      {{"-webrtc=false", "--fps", "30"}, "https://api.example", false, 30, {}},
      {{"--webrtc", "x", "-fps=5"}, "https://api.example", true, 15, {"x", "-fps=5"}},
      {{"-fps", "0x10", "--", "-server", "z"}, "https://api.example", true, 16, {"-server", "z"}},
      {{"-", "-fps=3"}, "https://api.example", true, 15, {"-", "-fps=3"}},
      {{"Service"}, "https://api.example", true, 15, {"Service"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.parse(c.args)) << c.args[0] << " " << f.out;
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.webrtc, c.webrtc);
    EXPECT_EQ(f.fps, c.fps);
    EXPECT_EQ(f.fs.args(), c.rest);
  }
}

TEST(FlagSet, ErrorsPrintMessageAndUsageAndKeepEarlierValues) {
  // Each case sets -server before the failing argument, to show that values parsed earlier stay
  // set.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-server", "kept", "-nope"}, "flag provided but not defined: -nope"},
      {{"-server", "kept", "-fps"}, "flag needs an argument: -fps"},
      {{"-server", "kept", "-fps=many"}, "invalid value \"many\" for flag -fps: parse error"},
      {{"-server", "kept", "-webrtc=maybe"}, "invalid boolean value \"maybe\" for -webrtc: parse error"},
      {{"-server", "kept", "---x"}, "bad flag syntax: ---x"},
      {{"-server", "kept", "-fps=99999999999"}, "invalid value \"99999999999\" for flag -fps: value out of range"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(f.server, "kept");
    // The output starts with the message and a newline, and the usage text follows.
    EXPECT_EQ(f.out.substr(0, c.message.size() + 1), c.message + "\n");
    EXPECT_NE(f.out.find("Usage of pontis-remote:"), std::string::npos);
  }
}

TEST(FlagSet, HelpListsFlagsInRegistrationOrderWithDefaults) {
  Fixture f;
  // -h returns the kFlagHelp error and prints only the usage. A one-letter flag's usage sits on
  // one line after a tab; defaults of an empty string and false are not shown.
  auto st = f.fs.parse({"-h"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kFlagHelp));
  EXPECT_EQ(f.out,
            "Usage of pontis-remote:\n"
            "  -server string\n    \tpontis-server base URL (default \"https://api.example\")\n"
            "  -operator string\n    \toperator email\n"
            "  -webrtc\n    \tWebRTC P2P path (default true)\n"
            "  -v\tverbose\n"
            "  -fps int\n    \tframes per second (default 15)\n");
  Fixture g;
  EXPECT_TRUE(is(g.fs.parse({"--help"}).error(), kFlagHelp));
}

TEST(FlagSet, RegistrationWritesDefaultsAndTracksWhatWasSet) {
  Fixture f;
  EXPECT_EQ(f.fps, 15);
  EXPECT_TRUE(f.webrtc);
  ASSERT_TRUE(f.fs.parse({"-v"}));
  EXPECT_TRUE(f.verbose);
  // wasSet is true only for flags given on the command line, not for defaults.
  EXPECT_TRUE(f.fs.wasSet("v"));
  EXPECT_FALSE(f.fs.wasSet("fps"));
}

}  // namespace
}  // namespace pontis::core
