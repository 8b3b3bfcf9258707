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
    fs.set_output([this](const std::string& s) { out += s; });
    registerHostFlags(fs, cfg, sw);
  }
};

TEST(HostFlags, UsageListsEveryFlagInOrder) {
  Host h;
  h.reg();
  const std::string usage = h.fs.usage();
  const char* order[] = {"-server ", "-login ", "-operator ", "-update ", "-no-update\n", "-webrtc\n", "-video\n",
                         "-audio\n", "-allow-dangerous-exec\n", "-allow-ai-commands\n", "-ai-tier ", "-ai-provider ",
                         "-ai-approval ", "-install-service\n", "-uninstall-service\n", "-service\n"};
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
  h.cfg.ServerURL = "https://overlay.example";
  h.cfg.NoUpdate = true;
  h.cfg.Remote.Audio = true;
  h.reg();
  EXPECT_FALSE(h.cfg.NoUpdate) << "only the flag may switch the update off";
  EXPECT_NE(h.fs.usage().find("(default \"https://overlay.example\")"), std::string::npos);
  ASSERT_TRUE(h.fs.parse({"--webrtc=false", "-ai-tier", "fast"}));
  EXPECT_EQ(h.cfg.ServerURL, "https://overlay.example");
  EXPECT_TRUE(h.cfg.Remote.Audio);
  EXPECT_FALSE(h.cfg.Remote.WebRTC);
  EXPECT_EQ(h.cfg.AI.Tier, "fast");

  Host g;
  g.cfg.ServerURL = "https://overlay.example";
  g.reg();
  ASSERT_TRUE(g.fs.parse({"-server=https://flag.example", "-no-update", "-operator", "op@example.com"}));
  EXPECT_EQ(g.cfg.ServerURL, "https://flag.example");
  EXPECT_TRUE(g.cfg.NoUpdate);
  EXPECT_EQ(g.sw.operator_address, "op@example.com");
}

}  // namespace
}  // namespace pontis::entry
