/*
 * Tests registerHostFlags, which adds the host's flags to a FlagSet, takes their defaults from the
 * Config passed in and writes parsed values back into that Config and the HostSwitches. Host
 * bundles the three with a string that collects the flag set's output; reg must run before usage()
 * or parse() is called.
 */
#include "entry/host_flags.hpp"

#include <gtest/gtest.h>

namespace pontis::entry {
namespace {

struct Host {
  config::Config cfg = config::defaultConfig();
  HostSwitches sw;
  core::FlagSet fs{"pontis-remote"};
  std::string out;
  void reg() {
    fs.setOutput([this](const std::string& s) { out += s; });
    registerHostFlags(fs, cfg, sw);
  }
};

// Each name is searched from where the previous one was found, so an out-of-order flag fails; two
// leading spaces and the trailing space or line end keep "-update " from matching inside
// "-no-update".
TEST(HostFlags, UsageListsEveryFlagInOrder) {
  Host h;
  h.reg();
  const std::string usage = h.fs.usage();
  const char* order[] = {"-server ",
                         "-login ",
                         "-operator ",
                         "-update ",
                         "-no-update\n",
                         "-webrtc\n",
                         "-video\n",
                         "-audio\n",
                         "-allow-dangerous-exec\n",
                         "-allow-ai-commands\n",
                         "-ai-tier ",
                         "-ai-provider ",
                         "-ai-approval ",
                         "-install-service\n",
                         "-uninstall-service\n",
                         "-service\n"};
  size_t pos = 0;
  for (const char* name : order) {
    auto p = usage.find(std::string("  ") + name, pos);
    ASSERT_NE(p, std::string::npos) << name;
    pos = p;
  }
  EXPECT_NE(usage.find("Tavira ID login base URL"), std::string::npos);
  EXPECT_NE(usage.find("(default \"risky\")"), std::string::npos);
}

TEST(HostFlags, DefaultsComeFromTheConfigurationExceptNoUpdate) {
  Host h;
  h.cfg.serverUrl = "https://overlay.example";
  h.cfg.noUpdate = true;
  h.cfg.remote.audio = true;
  h.reg();
  // Registering resets noUpdate to false even when the configuration set it.
  EXPECT_FALSE(h.cfg.noUpdate) << "only the flag may switch the update off";
  EXPECT_NE(h.fs.usage().find("(default \"https://overlay.example\")"), std::string::npos);
  // Flags not given leave the configuration's values in place; the double-dash spelling is
  // accepted too.
  ASSERT_TRUE(h.fs.parse({"--webrtc=false", "-ai-tier", "fast"}));
  EXPECT_EQ(h.cfg.serverUrl, "https://overlay.example");
  EXPECT_TRUE(h.cfg.remote.audio);
  EXPECT_FALSE(h.cfg.remote.webRtc);
  EXPECT_EQ(h.cfg.ai.tier, "fast");

  // A fresh Host, because the flags of h were already parsed.
  Host g;
  g.cfg.serverUrl = "https://overlay.example";
  g.reg();
  // Flags override the configuration, -no-update sets noUpdate, and -operator lands in the
  // switches, not in the configuration.
  ASSERT_TRUE(g.fs.parse({"-server=https://flag.example", "-no-update", "-operator", "op@example.com"}));
  EXPECT_EQ(g.cfg.serverUrl, "https://flag.example");
  EXPECT_TRUE(g.cfg.noUpdate);
  EXPECT_EQ(g.sw.operatorAddress, "op@example.com");
}

}  // namespace
}  // namespace pontis::entry
