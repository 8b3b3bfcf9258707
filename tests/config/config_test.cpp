/*
 * Tests the configuration overlay: defaultConfig() gives the built-in values, and
 * loadConfigOverlayFrom() reads a YAML file over them, logging through the Logger it is given. The
 * fixture writes the YAML to a temporary file with mode 0600 and captures log lines in a
 * MemorySink. Keys match case-sensitively, sections merge key by key, and lists and maps replace
 * whole. Any parse error, bad value or duplicate key leaves every field at its default and logs a
 * single ERROR line. The tests also cover refusing files by type and permissions, and normalising
 * the AI choices.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "state/state_files.hpp"
#include "support/temp_dir.hpp"

namespace pontis::config {
namespace {

class OverlayTest : public ::testing::Test {
 protected:
  // Writes with 0600 because a file writable by group or others is refused (see
  // UntrustedFileIsNotRead); the write result is discarded.
  Config load(const std::string& yaml) {
    (void)core::writeFile(path_, yaml, 0600);
    Config c = defaultConfig();
    loadConfigOverlayFrom(c, path_, log_);
    return c;
  }
  std::vector<std::string> lines() const { return sink_->lines(); }

  pontis::testing::TempDir dir_;
  std::string path_ = dir_.file("pontis-remote.yaml");
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  // Info level, so the "config overlay applied" line is captured along with errors.
  core::Logger log_{std::make_shared<core::TextHandler>(sink_, core::Level::kInfo)};
};

TEST_F(OverlayTest, DefaultsAreTheDocumentedOnes) {
  Config c = defaultConfig();
  EXPECT_EQ(c.serverUrl.rfind("https://", 0), 0u);
  EXPECT_EQ(c.loginUrl.rfind("https://", 0), 0u);
  EXPECT_TRUE(c.updateUrl.ends_with("/update.json"));
  EXPECT_EQ(c.loopbackPort, 53127);
  EXPECT_EQ(c.fps, 15);
  EXPECT_EQ(c.quality, 60);
  EXPECT_EQ(c.mode, "tray");
  EXPECT_TRUE(c.remote.secureDesktop && c.remote.webRtc && c.remote.video);
  EXPECT_FALSE(c.remote.audio);
  EXPECT_EQ(c.ai.approval, "risky");
}

TEST_F(OverlayTest, MissingFileChangesNothingAndLogsNothing) {
  Config c = defaultConfig();
  loadConfigOverlayFrom(c, dir_.file("absent.yaml"), log_);
  EXPECT_EQ(c.fps, 15);
  EXPECT_TRUE(lines().empty());
}

TEST_F(OverlayTest, PresentKeysReplaceAndSectionsMergeKeyByKey) {
  Config c = load(
      "fps: 5\n"
      "FPS: 99\n"  // other letter case: not our key
      "unknown: [1, 2]\n"
      "remote:\n  audio: true\n"
      "ai:\n  tier: \" Expert \"\n");
  // Only the keys present change: quality and the remote flags not in the file keep their
  // defaults.
  EXPECT_EQ(c.fps, 5);
  EXPECT_EQ(c.quality, 60);
  EXPECT_TRUE(c.remote.audio);
  EXPECT_TRUE(c.remote.webRtc);
  EXPECT_TRUE(c.remote.video);
  EXPECT_TRUE(c.remote.secureDesktop);
  EXPECT_EQ(c.ai.approval, "risky");
  // The tier is stored as written, with spaces and capitals, and normalised only when read.
  EXPECT_EQ(normalizeAiTier(c.ai.tier), "expert");
  // Exactly one "applied" line, which names the file path.
  ASSERT_EQ(sink_->linesWithMsg("config overlay applied").size(), 1u);
  EXPECT_NE(lines()[0].find("path=" + path_), std::string::npos);
}

TEST_F(OverlayTest, ListsAndMapsReplaceWhole) {
  Config c = load(
      "remote:\n  ice_servers:\n    - urls: [\"turn:t.example:3478\"]\n      username: u\n      credential: p\n"
      "security:\n  command_keys:\n    k1: \"ed25519:AAAA\"\n  require_signed_connect: true\n  trust_log: [a, b]\n");
  ASSERT_EQ(c.remote.iceServers.size(), 1u);
  EXPECT_EQ(c.remote.iceServers[0].urls, std::vector<std::string>{"turn:t.example:3478"});
  EXPECT_EQ(c.remote.iceServers[0].credential, "p");
  EXPECT_EQ(c.security.commandKeys.at("k1"), "ed25519:AAAA");
  EXPECT_TRUE(c.security.requireSignedConnect);
  EXPECT_EQ(c.security.trustLog.size(), 2u);
  EXPECT_EQ(encodeIceServers(c.remote.iceServers),
            R"([{"urls":["turn:t.example:3478"],"username":"u","credential":"p"}])");
  // An empty username and credential are left out of the JSON.
  EXPECT_EQ(encodeIceServers({IceServer{{"stun:s"}, "", ""}}), R"([{"urls":["stun:s"]}])");
}

// Cases expecting 15 are refused and the default stays; -2147483648 still fits in an int, while
// 2147483648 is one past the largest int. Unlike parseIntLiteral's cases, a digit separator such
// as 3_0 is accepted here.
TEST_F(OverlayTest, IntegersInEveryYamlSpelling) {
  const std::pair<const char*, int> cases[] = {
      {"fps: 30\n", 30},
      {"fps: +30\n", 30},
      {"fps: 0x1e\n", 30},
      {"fps: 0o36\n", 30},
      {"fps: 0b11110\n", 30},
      {"fps: 3_0\n", 30},
      {"fps: -2147483648\n", INT32_MIN},
      {"fps: --30\n", 15},
      {"fps: 2147483648\n", 15},
      {"fps: 0x\n", 15},
  };
  for (const auto& [yaml, fps] : cases) {
    EXPECT_EQ(load(yaml).fps, fps) << yaml;
  }
}

// All-or-nothing: every file but the last sets a valid key before the fault, yet none of them is
// applied.
TEST_F(OverlayTest, ABrokenFileAppliesNoKeyAtAll) {
  const char* broken[] = {
      "serverurl: https://other.example\nfps: fast\n",
      "quality: 70\nremote:\n  audio: maybe\n",
      "quality: 70\nremote: [1]\n",
      "quality: 70\nfps: 99999999999\n",
      "quality: 70\nquality: 71\n",
      "quality: 70\nremote:\n  ice_servers:\n    - urls: turn:x\n",
      "quality: 70\n  bad indentation: [\n",
      "just a text\n",
  };
  for (const char* yaml : broken) {
    // A fresh sink per case, so the single-line count and lines()[0] refer to this case alone.
    sink_ = std::make_shared<core::MemorySink>();
    log_ = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kInfo));
    Config c = load(yaml);
    EXPECT_EQ(c.serverUrl, defaultConfig().serverUrl) << yaml;
    EXPECT_EQ(c.quality, 60) << yaml;
    EXPECT_EQ(c.fps, 15) << yaml;
    ASSERT_EQ(sink_->linesWithMsg("config overlay: parse failed; keeping defaults").size(), 1u) << yaml;
    EXPECT_NE(lines()[0].find("level=ERROR"), std::string::npos);
    EXPECT_NE(lines()[0].find(" err="), std::string::npos);
  }
}

TEST_F(OverlayTest, UnreadableFileIsLoggedAndIgnored) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // a directory where the file should be
  Config c = defaultConfig();
  loadConfigOverlayFrom(c, path_, log_);
  EXPECT_EQ(c.fps, 15);
  // The trust check refuses a directory before any read is tried.
  EXPECT_TRUE(sink_->linesWithMsg("config overlay applied").empty());
}

// The chmod forces 0666 whatever mode the write left.
TEST_F(OverlayTest, UntrustedFileIsNotRead) {
  ASSERT_TRUE(core::writeFile(path_, "fps: 5\n", 0666));
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  // Routes the trust check's messages into this test's sink; it is reset afterwards so later tests
  // log nothing here.
  state::setTrustLogger(log_);
  Config c = defaultConfig();
  loadConfigOverlayFrom(c, path_, log_);
  state::setTrustLogger(core::Logger());
  EXPECT_EQ(c.fps, 15);
  // The refusal is the only line, so no "applied" line was logged.
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_NE(sink_->lines()[0].find("writable by group or others"), std::string::npos);
}

TEST(AiChoices, NormaliseAsTheTablesSay) {
  struct Case {
    std::string approval, mode;
  } modes[] = {{"always", "always"}, {"all", "all"},    {"ALL", "risky"},
               {"Always", "risky"},  {" all", "risky"}, {"", "risky"}};
  // Only exact lowercase "always" and "all" are kept; case variants, a leading space and an empty
  // value all become "risky".
  for (const auto& c : modes) {
    AiSection a;
    a.approval = c.approval;
    EXPECT_EQ(a.approvalMode(), c.mode) << c.approval;
  }
  EXPECT_EQ(normalizeAiTier(" Expert \t"), "expert");
  // An unknown tier or provider normalises to an empty string.
  EXPECT_EQ(normalizeAiTier("turbo"), "");
  EXPECT_EQ(normalizeAiProvider("OpenAI"), "openai");
  EXPECT_EQ(normalizeAiProvider("mistral"), "");
  EXPECT_EQ(aiProviderLabel("gemini"), "Google (Gemini)");
  EXPECT_EQ(aiTierLabel("balanced"), "Balanced");
}

}  // namespace
}  // namespace pontis::config
