// The launch-time update against the stand-in over HTTPS, on a stand-in
// executable in a temporary directory: what it logs, what it downloads, and
// what it leaves beside the executable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "support/prerequisite.hpp"
#include "update/launch_update.hpp"
#include "update/release_fixture.hpp"

namespace pontis::update {
namespace {

using testing::CapturedLog;
using testing::Json;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The prior value is kept so the destructor can restore it; a null value unsets the variable
    // for the scope.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals and
  // kUpdatedToEnv.
  const char* name_;
  std::optional<std::string> old_;
};

class LaunchUpdateTest : public testing::ReleaseTest {
 protected:
  // A fresh executable, and options that update it from the stand-in.
  LaunchOptions freshOptions() {
    // Each call rewrites the executable with the old content and mode 0755, so every case starts
    // from the same file.
    EXPECT_TRUE(core::writeFile(exe(), "the old agent", 0755));
    restarts.clear();
    // The running version 0.1.0 is older than the 0.2.0 entries. packageOwner answers an empty
    // name, which is what an unpackaged install looks like. restart records the path and reports
    // success instead of restarting.
    return {.manifestUrl = server.manifestUrl(),
            .signingKey = server.publicKey(),
            .executablePath = exe(),
            .buildVersion = "0.1.0",
            .http = {.extraCaFile = server.caFile()},
            .packageOwner = [](const std::string&) { return std::string(); },
            .restart =
                [this](const std::string& path) {
                  restarts.push_back(path);
                  return core::ok();
                }};
  }

  // Runs the launch update; answers its log (without time stamps).
  std::string launch(const LaunchOptions& opts) {
    CapturedLog log;
    // The captured log comes back without time stamps, so the expected strings can match it
    // exactly.
    checkAndApplyOnLaunchWith(core::Context(), log.log, opts);
    return log.all();
  }

  std::string exe() const { return dir.file("agent"); }
  // This is the staging file beside the executable, which every case expects to be gone
  // afterwards.
  std::string downloaded() const { return dir.file("pontis-remote-new.exe"); }
  // A missing file reads as "<missing>", so a comparison fails instead of an empty optional being
  // dereferenced.
  std::string exeContent() const { return core::readFile(exe()).value_or("<missing>"); }

  // These are the paths the restart hook received, one per restart, cleared by freshOptions.
  std::vector<std::string> restarts;
};

TEST_F(LaunchUpdateTest, NewerSignedReleaseIsAppliedAndRestarted) {
  server.publish({{"entries", {entry("0.2.0")}}});
  EXPECT_EQ(launch(freshOptions()), "level=INFO msg=\"self-update: applying\" from=0.1.0 to=0.2.0\n");
  EXPECT_EQ(exeContent(), "the new agent");
  EXPECT_EQ(restarts, std::vector<std::string>{exe()});
  EXPECT_FALSE(core::pathExists(downloaded()));
  struct stat st {};
  // The release file was written 0644, yet the applied executable keeps 0755: the mode comes from
  // the replaced executable, not from the download.
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(server.binaryRequests(), 1);
}

TEST_F(LaunchUpdateTest, RefusalsAndSkipsLeaveTheExecutableAlone) {
  // This is a well-formed 64-character digest that differs from the one the download produces.
  const std::string wrong(64, '0');
  // This is the server's host and port, used to build the expected redirect targets and the http
  // manifest URL.
  const std::string host = server.url().substr(std::string("https://").size());
  struct Case {
    const char* name;
    Json publish;
    std::function<void(LaunchOptions&)> adjust;
    std::string wantLog;
    bool downloads;  // the binary is asked for
  };
  const auto none = [](LaunchOptions&) {};
  // Signature refusals, including a tampered manifest and one padded to 5 << 20 bytes, stop before
  // the binary is fetched. Hash, redirect and size failures fetch it and then discard it. Policy
  // refusals and skips fetch nothing. "newer running" skips because v0.10 compares above 0.2.0 (10
  // > 2). "apply fails" logs applying and then fails on the missing path.
  const Case cases[] = {
      {"unsigned",
       {{"signature", "missing"}},
       none,
       "level=INFO msg=\"self-update check skipped\" err=\"update: signature unavailable (status 404) — refusing "
       "unsigned manifest\"\n",
       false},
      {"bad signature",
       {{"signature", "bad"}},
       none,
       "level=INFO msg=\"self-update check skipped\" err=\"update: manifest signature does not verify — refusing\"\n",
       false},
      {"tampered",
       {{"tamper", true}},
       none,
       "level=INFO msg=\"self-update check skipped\" err=\"update: manifest signature does not verify — refusing\"\n",
       false},
      {"oversized",
       {{"pad_to", 5 << 20}},
       none,
       "level=INFO msg=\"self-update check skipped\" err=\"update: manifest signature does not verify — refusing\"\n",
       false},
      {"wrong hash",
       {{"sha256", wrong}},
       none,
       "level=INFO msg=\"self-update download failed\" err=\"SHA256 mismatch: expected " + wrong + ", got " +
           "f78b726f5f161b6a0cf4acfcab196b2376884cdfea81df3455f217ff639f5473" + "\"\n",
       true},
      {"https to http",
       {{"redirects", 1}, {"redirect_to_http", true}},
       none,
       "level=INFO msg=\"self-update download failed\" err=\"HTTP GET: Get \\\"http://" + host +
           "/releases/bin/pontis-remote\\\": refusing redirect from https to http\"\n",
       true},
      {"five redirects",
       {{"redirects", 5}},
       none,
       "level=INFO msg=\"self-update download failed\" err=\"HTTP GET: Get \\\"https://" + host +
           "/releases/bin/pontis-remote\\\": too many redirects\"\n",
       true},
      {"longer than size_bytes",
       {{"size_bytes", 5}},
       none,
       "level=INFO msg=\"self-update download failed\" err=\"stream to file: body longer than 5 bytes\"\n",
       true},
      {"http manifest",
       {},
       [&](LaunchOptions& o) { o.manifestUrl = "http://" + host + "/releases/update.json"; },
       "level=WARN msg=\"self-update disabled: manifest URL refused\" err=\"update URL must be https\"\n",
       false},
      {"outside the prefixes",
       {{"url", server.url() + "/elsewhere/pontis-remote"}},
       none,
       "level=WARN msg=\"self-update refused\" version=0.2.0 err=\"download URL is outside the allowed prefixes\"\n",
       false},
      {"no SHA-256",
       {{"sha256", nullptr}},
       none,
       "level=WARN msg=\"self-update refused\" version=0.2.0 err=\"manifest entry has no SHA-256\"\n",
       false},
      {"no key",
       {},
       [](LaunchOptions& o) { o.signingKey = ""; },
       "level=INFO msg=\"self-update disabled: no valid release verification key\" err=\"no release verification key "
       "in this build\"\n",
       false},
      {"invalid key",
       {},
       [](LaunchOptions& o) { o.signingKey = "c2hvcnQ="; },
       "level=INFO msg=\"self-update disabled: no valid release verification key\" err=\"update: invalid signing_key "
       "(want base64 Ed25519 public key)\"\n",
       false},
      {"-no-update", {}, [](LaunchOptions& o) { o.noUpdate = true; }, "", false},
      {"dev build", {}, [](LaunchOptions& o) { o.buildVersion = "dev"; }, "", false},
      {"same version", {}, [](LaunchOptions& o) { o.buildVersion = "0.2.0"; }, "", false},
      {"newer running", {}, [](LaunchOptions& o) { o.buildVersion = "v0.10"; }, "", false},
      {"packaged",
       {},
       [](LaunchOptions& o) { o.packageOwner = [](const std::string&) { return "pontis-remote"; }; },
       "level=INFO msg=\"self-update: a newer release is available; the package manager updates this install\" "
       "version=0.2.0 package=pontis-remote\n",
       false},
      {"apply fails",
       {},
       [&](LaunchOptions& o) { o.executablePath = dir.file("missing-agent"); },
       "level=INFO msg=\"self-update: applying\" from=0.1.0 to=0.2.0\n"
       "level=INFO msg=\"self-update apply failed\" err=\"stat " +
           dir.file("missing-agent") + ": No such file or directory\"\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = c.publish;
    Json e = entry("0.2.0");
    // sha256, url and size_bytes describe the release, so they move from the published body into
    // the 0.2.0 entry; the other keys stay at the top level for the service.
    for (const char* k : {"sha256", "url", "size_bytes"}) {
      if (body.contains(k)) {
        e[k] = body[k];
        body.erase(k);
      }
    }
    body["entries"] = {e};
    server.publish(body);
    LaunchOptions opts = freshOptions();
    c.adjust(opts);
    // The service's counter accumulates across cases, so a download shows up as growth over the
    // count taken before this launch.
    const int before = server.binaryRequests();
    EXPECT_EQ(launch(opts), c.wantLog);
    EXPECT_EQ(server.binaryRequests() > before, c.downloads);
    // Whatever the outcome, the executable, the restart list and the staging path are as they were
    // before the launch.
    EXPECT_EQ(exeContent(), "the old agent");
    EXPECT_TRUE(restarts.empty());
    EXPECT_FALSE(core::pathExists(downloaded()));
  }
}

TEST_F(LaunchUpdateTest, OnlyTheExactEnvironmentValueDisables) {
  server.publish({{"entries", {entry("0.2.0")}}});
  {
    // Exactly "1" disables the update: no log line and no download.
    ScopedEnv env("PONTIS_REMOTE_NO_UPDATE", "1");
    EXPECT_EQ(launch(freshOptions()), "");
    EXPECT_EQ(exeContent(), "the old agent");
    EXPECT_EQ(server.binaryRequests(), 0);
  }
  // The inner scope has already restored the variable. "true" is not "1", so the release is
  // applied.
  ScopedEnv env("PONTIS_REMOTE_NO_UPDATE", "true");
  EXPECT_EQ(launch(freshOptions()), "level=INFO msg=\"self-update: applying\" from=0.1.0 to=0.2.0\n");
  EXPECT_EQ(exeContent(), "the new agent");
}

TEST_F(LaunchUpdateTest, ARestartedReleaseIsNotAppliedTwice) {
  // The process restarted into 0.2.0 still reports 0.1.0: the manifest and
  // the binary disagree, and applying again would loop.
  server.publish({{"entries", {entry("0.2.0")}}});
  // This simulates the process the restart started, which is marked as updated to 0.2.0 while
  // still reporting 0.1.0.
  ScopedEnv env(kUpdatedToEnv, "0.2.0");
  EXPECT_EQ(launch(freshOptions()),
            "level=WARN msg=\"self-update: the applied release reports an older version; not applying it again\" "
            "version=0.2.0 running=0.1.0\n");
  // The launch update clears the marker itself; it is already gone before ScopedEnv's destructor
  // runs.
  EXPECT_EQ(std::getenv(kUpdatedToEnv), nullptr);
  EXPECT_EQ(exeContent(), "the old agent");
}

}  // namespace
}  // namespace pontis::update
