// The launch-time update in real processes: a program that updates itself
// from the stand-in and restarts into the new release, the same program
// installed by dpkg leaving the release to the package manager, and the agent's own
// roles, which run the update first and skip or refuse it as configured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/version.hpp"
#include "support/prerequisite.hpp"
#include "support/subprocess.hpp"
#include "update/release_fixture.hpp"

namespace pontis::update {
namespace {

using pontis::testing::DevService;
using pontis::testing::TempDir;
using testing::ReleaseServer;

// The program's bytes with its embedded version text replaced by another of
// the same length (the next last digit), and that version.
std::pair<std::string, std::string> withNextVersion(const std::string& program) {
  const std::string version = core::buildVersion();
  std::string next = version;
  // Only a last digit from 0 to 8 is bumped, so the text keeps its length: "0.3.22" becomes
  // "0.3.23". A version ending in 9 or in a non-digit, or an empty one, yields an empty pair,
  // which the callers' next.empty() assertions catch.
  if (next.empty() || next.back() < '0' || next.back() >= '9') return {};
  next.back() = static_cast<char>(next.back() + 1);
  // The match includes the JSON member name and its quotes, so bare occurrences of the version
  // string elsewhere in the binary are left untouched.
  const std::string from = "\"version\": \"" + version + "\"";
  const auto at = program.find(from);
  // A second search, starting one byte after the first hit, rejects ambiguous input: the quoted
  // member must occur exactly once.
  if (at == std::string::npos || program.find(from, at + 1) != std::string::npos) return {};
  std::string patched = program;
  // Both texts have the same length, so the patched program keeps its size and every byte offset
  // after the replacement.
  patched.replace(at, from.size(), "\"version\": \"" + next + "\"");
  return {patched, next};
}

TEST(LaunchUpdateProcess, RestartsIntoTheNewReleaseWhichReportsItsVersion) {
  PONTIS_REQUIRE(DevService::nodeAvailable(), "node");
  ReleaseServer server;
  PONTIS_REQUIRE(server.ok(), "devservice --tls (node, openssl)");
  TempDir dir;
  const std::string exe = dir.file("agent");
  // The probe is copied into the temporary directory, so the self-update rewrites the copy and the
  // build's probe stays as it was.
  std::filesystem::copy_file(PONTIS_UPDATE_PROBE, exe);
  auto program = core::readFile(exe);
  ASSERT_TRUE(program);
  const auto [patched, next] = withNextVersion(*program);
  ASSERT_FALSE(next.empty()) << "the embedded version text " << core::buildVersion() << " is not found once";
  ASSERT_TRUE(core::writeFile(dir.file("release"), patched, 0644));
  server.publish({{"entries", {{{"version", next}, {"binary_path", dir.file("release")}}}}});

  // The probe takes the manifest URL, the service's public key and its CA file as arguments.
  auto r = pontis::testing::runProcess({exe, server.manifestUrl(), server.publicKey(), server.caFile()}, {},
                                       std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two version lines show that the old program ran, applied the release and restarted into the
  // patched bytes, which report the bumped version.
  EXPECT_EQ(r.out, "version=" + core::buildVersion() + "\nversion=" + next + "\ndone\n");
  EXPECT_NE(r.err.find("msg=\"self-update: applying\" from=" + core::buildVersion() + " to=" + next), std::string::npos)
      << r.err;
  EXPECT_TRUE(*core::readFile(exe) == patched);
  EXPECT_FALSE(core::pathExists(dir.file("pontis-remote-new.exe")));
  // There is a single binary fetch because the restarted program already runs the published
  // version and does not download it again.
  EXPECT_EQ(server.binaryRequests(), 1);
}

// Installed by dpkg, the same program finds a newer release and leaves it to
// the package manager: nothing is downloaded and the executable stays.
TEST(LaunchUpdateProcess, APackagedInstallOnlyTellsOfTheNewerRelease) {
  // Installing with dpkg -i needs root.
  PONTIS_REQUIRE(::geteuid() == 0, "root (dpkg -i)");
  PONTIS_REQUIRE(core::pathExists("/usr/bin/dpkg-deb"), "dpkg-deb");
  PONTIS_REQUIRE(DevService::nodeAvailable(), "node");
  ReleaseServer server;
  PONTIS_REQUIRE(server.ok(), "devservice --tls (node, openssl)");
  TempDir dir;
  const std::string package = "pontis-update-probe-test";
  const std::string installed = "/opt/" + package + "/probe";
  // This builds a package tree holding DEBIAN/control and the probe at its installed path under
  // /opt, which dpkg-deb turns into probe.deb.
  std::filesystem::create_directories(dir.file("root/DEBIAN"));
  std::filesystem::create_directories(dir.file("root/opt/" + package));
  std::filesystem::copy_file(PONTIS_UPDATE_PROBE, dir.file("root" + installed));
  ASSERT_TRUE(core::writeFile(dir.file("root/DEBIAN/control"),
                              "Package: " + package +
                                  "\nVersion: 1.0\nArchitecture: all\nMaintainer: tests <t@example.invalid>\n"
                                  "Description: update probe for the packaged-install test\n",
                              0644));
  // --root-owner-group makes the packaged files root-owned, whoever builds the tree.
  auto built = pontis::testing::runProcess(
      {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", dir.file("root"), dir.file("probe.deb")}, {},
      std::chrono::seconds(60));
  ASSERT_EQ(built.exitCode, 0) << built.err;
  auto install =
      pontis::testing::runProcess({"/usr/bin/dpkg", "-i", dir.file("probe.deb")}, {}, std::chrono::seconds(120));
  ASSERT_EQ(install.exitCode, 0) << install.err;
  // This is declared only after the install succeeded. Its destructor purges the package on every
  // way out of the test, including a failed ASSERT that returns early.
  struct Purge {
    std::string package;
    ~Purge() { pontis::testing::runProcess({"/usr/bin/dpkg", "--purge", package}, {}, std::chrono::seconds(120)); }
  } purge{package};

  // The patch starts from the installed bytes, which the final checks compare against to show that
  // the executable stayed unchanged.
  const auto program = core::readFile(installed);
  ASSERT_TRUE(program);
  const auto [patched, next] = withNextVersion(*program);
  ASSERT_FALSE(next.empty());
  ASSERT_TRUE(core::writeFile(dir.file("release"), patched, 0644));
  server.publish({{"entries", {{{"version", next}, {"binary_path", dir.file("release")}}}}});

  auto r = pontis::testing::runProcess({installed, server.manifestUrl(), server.publicKey(), server.caFile()}, {},
                                       std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A single version line shows that the packaged program logs the newer release but neither
  // applies it nor restarts.
  EXPECT_EQ(r.out, "version=" + core::buildVersion() + "\ndone\n");
  EXPECT_NE(r.err.find(
                "msg=\"self-update: a newer release is available; the package manager updates this install\" version=" +
                next + " package=" + package),
            std::string::npos)
      << r.err;
  EXPECT_EQ(server.binaryRequests(), 0);
  EXPECT_TRUE(*core::readFile(installed) == *program);
  EXPECT_FALSE(core::pathExists("/opt/" + package + "/pontis-remote-new.exe"));
}

// The agent's host and service roles against an unreachable service: only
// the update's log lines matter here.
class AgentRoles : public ::testing::Test {
 protected:
  std::string run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // This points the agent's state directory at the fixture's temporary directory, where its log
    // is written and the pontis-remote.yaml overlay is read.
    env["PONTIS_REMOTE_STATE_DIR"] = dir.path();
    std::vector<std::string> argv = {PONTIS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The exit status is ignored; against the unreachable service only the log's update lines are
    // compared.
    pontis::testing::runProcess(argv, env, limit);
    std::string out;
    for (const auto& line : splitLines(core::readFile(dir.file("pontis-remote.log")).value_or(""))) {
      if (line.find("self-update") == std::string::npos) continue;
      // Everything up to the first space is dropped, the leading field that the expected strings
      // leave out. A line with no space stays whole, because npos + 1 wraps to 0.
      out += line.substr(line.find(' ') + 1) + "\n";
    }
    // Removing the log makes each run within one test read only its own lines.
    std::filesystem::remove(dir.file("pontis-remote.log"));
    return out;
  }
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // A final line without a newline is still kept, a trailing newline adds no empty line, and
    // empty text gives no lines.
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      // When no newline is left, nl is npos and the substr above has taken the rest of the text.
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  TempDir dir;
};

TEST_F(AgentRoles, HostRunsTheUpdateFirstAndHonoursItsSwitches) {
  // Port 9 on loopback serves as the unreachable service, and every call passes it through with().
  const std::vector<std::string> base = {"-server", "http://127.0.0.1:9"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  // A plain http manifest URL is refused with a warning.
  EXPECT_EQ(run(with({"-update", "http://127.0.0.1:9/update.json"})),
            "level=WARN msg=\"self-update disabled: manifest URL refused\" err=\"update URL must be https\"\n");
  // This build carries no verification key: nothing is fetched.
  EXPECT_EQ(run(with({"-update", "https://127.0.0.1:9/update.json"})),
            "level=INFO msg=\"self-update disabled: no valid release verification key\" err=\"no release "
            "verification key in this build\"\n");
  // -no-update silences the update entirely, including the refusal warning.
  EXPECT_EQ(run(with({"-no-update", "-update", "http://127.0.0.1:9/update.json"})), "");
  EXPECT_EQ(run(with({"-update", "http://127.0.0.1:9/update.json"}), {{"PONTIS_REMOTE_NO_UPDATE", "1"}}), "");
  // An overlay cannot switch it off; only the flag can.
  ASSERT_TRUE(core::writeFile(dir.file("pontis-remote.yaml"), "noupdate: true\n", 0600));
  EXPECT_EQ(run(with({"-update", "http://127.0.0.1:9/update.json"})),
            "level=WARN msg=\"self-update disabled: manifest URL refused\" err=\"update URL must be https\"\n");
}

TEST_F(AgentRoles, ServiceRunsTheUpdateFirst) {
  // The overlay alone supplies the server and update URLs. Its noupdate: true does not stop the
  // service role, as the warning below shows.
  ASSERT_TRUE(core::writeFile(
      dir.file("pontis-remote.yaml"),
      "serverurl: http://127.0.0.1:9\nupdateurl: http://127.0.0.1:9/update.json\nnoupdate: true\n", 0600));
  // Three seconds are enough for the update's line to reach the log; the role's later work does
  // not matter here.
  EXPECT_EQ(run({"service"}, {}, std::chrono::seconds(3)),
            "level=WARN msg=\"self-update disabled: manifest URL refused\" err=\"update URL must be https\"\n");
  EXPECT_EQ(run({"service"}, {{"PONTIS_REMOTE_NO_UPDATE", "1"}}, std::chrono::seconds(3)), "");
}

}  // namespace
}  // namespace pontis::update
