// The elevated-apply command on its request files, and the requester that
// waits for it.
#include "device/elevated_apply.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "device/elevated_request.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

using namespace std::chrono_literals;

// Machine id the command receives as env_.hwid; a device record must carry it, alone or with a
// tilde suffix, or be refused.
constexpr std::string_view kHwid = "6f1c2d3e-4b5a-5c6d-8e7f-0123456789ab";
// Request id of 32 lowercase hex characters, the form the command accepts.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
// A hash in the shape set-password accepts; these tests only compare it byte for byte after
// applying.
const std::string kHash = "MDEyMzQ1Njc4OWFiY2RlZg$200000$" + std::string(43, 'A');

// Hex of the SHA-256 of data, passed after --sha256 to pin the approved request body.
std::string shaHex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

class ElevatedApply : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory in which only the input directory exists, so the
  // state files start absent.
  ElevatedApply() {
    std::filesystem::create_directories(dir_.file("user"));
    env_ = {.inputDir = dir_.file("user"),
            .stateWritable = true,
            .hwid = std::string(kHwid),
            .devicePath = dir_.file("device.yaml"),
            .passwordHashPath = dir_.file("password.hash"),
            .deviceTokenPath = dir_.file("pontis-remote.device-token")};
  }
  // The file the command reads for kId: apply-<id>.json in the input directory.
  std::string requestPath() const { return env_.inputDir + "/apply-" + std::string(kId) + ".json"; }
  // Refusals go to a sibling file named with .err appended, which the requester reads.
  std::string errorPath() const { return requestPath() + ".err"; }
  // Writes the request body and runs the command approving `approved` (default: the body).
  int run(const std::string& body, std::optional<std::string> approved = std::nullopt) {
    EXPECT_TRUE(core::writeFile(requestPath(), body, 0600));
    // A different approved body gives a digest that no longer matches the file, as if the request
    // were replaced after approval.
    return runElevatedApplyWith({"--id", std::string(kId), "--sha256", shaHex(approved.value_or(body))}, env_);
  }
  // Yields a marker instead of failing when there is no error file, so assertion output stays
  // readable.
  std::string errorText() const {
    auto t = core::readFile(errorPath());
    return t ? *t : "<no error file>";
  }

  testing::TempDir dir_;
  ElevatedApplyEnv env_;
};

TEST_F(ElevatedApply, AppliesAValidRequestAndRemovesIt) {
  // set-password stores the hash verbatim; on success neither the request nor an error file
  // remains.
  EXPECT_EQ(run(encodeElevatedRequest({.op = "set-password", .passwordHash = kHash})), 0);
  EXPECT_EQ(core::readFile(env_.passwordHashPath).value_or(""), kHash);
  EXPECT_FALSE(core::pathExists(requestPath()));
  EXPECT_FALSE(core::pathExists(errorPath()));

  // The machine id plus a tilde suffix still counts as this machine.
  DeviceFile d{.machineUuid = std::string(kHwid) + "~7", .realm = "acme", .mqServer = "wss://mq.example.com"};
  EXPECT_EQ(run(encodeElevatedRequest({.op = "set-device", .device = d, .token = "tok"})), 0) << errorText();
  EXPECT_EQ(core::readFile(env_.devicePath).value_or(""), encodeDeviceFile(d));
  EXPECT_EQ(core::readFile(env_.deviceTokenPath).value_or(""), "tok");
}

// Each case refuses for a different reason; every one must exit 1, write exactly its reason,
// delete the request and leave the password hash and device record as they were.
TEST_F(ElevatedApply, RefusalsAreWrittenToTheErrorFileAndNothingIsApplied) {
  const std::string clear = encodeElevatedRequest({.op = "clear-password"});
  DeviceFile other{
      .machineUuid = "0b1c2d3e-4b5a-5c6d-8e7f-0123456789ab", .realm = "acme", .mqServer = "wss://mq.example.com"};
  // A user name inside the broker URL makes the address malformed.
  DeviceFile badBroker{.machineUuid = std::string(kHwid), .realm = "acme", .mqServer = "wss://eve@mq.example.com"};
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> approved;
    bool writable;
    std::string error;
  } cases[] = {
      {"swapped after approval", encodeElevatedRequest({.op = "set-password", .passwordHash = kHash}), clear, true,
       "request file does not match the approved request"},
      {"another machine",
       encodeElevatedRequest({.op = "set-device", .device = other, .token = "t"}),
       {},
       true,
       "request is for a different machine"},
      {"unexpected fields",
       encodeElevatedRequest({.op = "clear-password", .passwordHash = kHash}),
       {},
       true,
       "unexpected fields"},
      {"bad broker",
       encodeElevatedRequest({.op = "set-device", .device = badBroker, .token = "t"}),
       {},
       true,
       "malformed broker address"},
      {"unknown key", R"({"op":"clear-password","path":"/etc/shadow"})", {}, true, "request file is not valid"},
      {"state not writable", clear, {}, false, "administrator rights were not granted"},
  };
  for (const auto& c : cases) {
    // Reset each round so that an overwrite or removal by an earlier case cannot go unnoticed.
    ASSERT_TRUE(core::writeFile(env_.passwordHashPath, "keep", 0600));
    // The last case is otherwise a plain clear-password request, so only this flag explains its
    // refusal.
    env_.stateWritable = c.writable;
    EXPECT_EQ(run(c.body, c.approved), 1) << c.name;
    EXPECT_EQ(errorText(), c.error) << c.name;
    // The type bits are masked off; 0644 must match exactly, so both a tighter and a wider mode
    // fail.
    struct stat st {};
    ASSERT_EQ(::stat(errorPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the unprivileged requester reads it";
    // The request is deleted even when refused, so a retry needs a new request file.
    EXPECT_FALSE(core::pathExists(requestPath())) << c.name;
    EXPECT_EQ(core::readFile(env_.passwordHashPath).value_or(""), "keep") << c.name;
    // No case may create the device record, the set-device ones included.
    EXPECT_FALSE(core::pathExists(env_.devicePath)) << c.name;
    ::unlink(errorPath().c_str());
  }
}

// The link points at a valid body whose digest matches, so the link itself is the only reason for
// refusal.
TEST_F(ElevatedApply, ALinkedRequestFileIsRefused) {
  const std::string body = encodeElevatedRequest({.op = "clear-password"});
  const std::string target = dir_.file("elsewhere.json");
  ASSERT_TRUE(core::writeFile(target, body, 0600));
  ASSERT_EQ(::symlink(target.c_str(), requestPath().c_str()), 0);
  ASSERT_TRUE(core::writeFile(env_.passwordHashPath, "keep", 0600));
  EXPECT_EQ(runElevatedApplyWith({"--id", std::string(kId), "--sha256", shaHex(body)}, env_), 1);
  EXPECT_EQ(errorText(), "request file missing or not a plain file");
  // The hash file survives, so clear-password was not applied through the link.
  EXPECT_TRUE(core::pathExists(env_.passwordHashPath));
  EXPECT_TRUE(core::pathExists(target)) << "removing the link leaves its target";
}

// A link planted where the error file goes is not written through; the
// request then stays, so the requester times out instead of reading success.
TEST_F(ElevatedApply, APlantedErrorFileLinkIsNotFollowedAndTheRequestStays) {
  const std::string victim = dir_.file("victim");
  ASSERT_TRUE(core::writeFile(victim, "untouched", 0600));
  // Writing the refusal through this link would change victim's contents.
  ASSERT_EQ(::symlink(victim.c_str(), errorPath().c_str()), 0);
  // A token on clear-password is an unexpected field, so the command tries to write an error file.
  const std::string body = encodeElevatedRequest({.op = "clear-password", .token = "x"});
  EXPECT_EQ(run(body), 1);
  EXPECT_EQ(core::readFile(victim).value_or(""), "untouched");
  EXPECT_TRUE(core::pathExists(requestPath()));
}

TEST_F(ElevatedApply, ABadCommandLineEndsWithStatusTwoAndNoFiles) {
  // Rejected: no arguments, an id one character short, uppercase hex, a path-like id of the right
  // length, and an unknown option.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--id", std::string(kId).substr(1), "--sha256", "00"},
      {"--id", "0123456789ABCDEF0123456789abcdef", "--sha256", "00"},
      {"--id", "../../../../etc/passwd0123456789", "--sha256", "00"},
      {"--id", std::string(kId), "--bogus"},
  };
  for (const auto& args : lines) {
    EXPECT_EQ(runElevatedApplyWith(args, env_), 2) << args.size();
    // Status 2 comes before any file work: the input directory stays empty, without even an error
    // file.
    EXPECT_TRUE(std::filesystem::is_empty(env_.inputDir));
  }
}

class Requester : public ElevatedApply {
 protected:
  // Forwards the request's fields to requestElevatedApplyWith, which writes the request file,
  // calls the launcher and waits up to wait for the outcome.
  core::Status request(const ElevatedLauncher& launch, std::chrono::milliseconds wait, const ElevatedRequest& req) {
    return requestElevatedApplyWith(env_.inputDir, launch, wait, req.op, req.passwordHash, req.device, req.token);
  }
  // The helper in a thread of its own, as the elevation prompt would start it.
  ElevatedLauncher helper() {
    // The launcher receives "elevated-apply" and then the command's arguments; it drops the first
    // and runs the command on the rest.
    return [this](const std::vector<std::string>& args) {
      EXPECT_EQ(args.at(0), "elevated-apply");
      std::vector<std::string> rest(args.begin() + 1, args.end());
      // Move-assigning a new jthread stops and joins any earlier one first; tests also join before
      // reading helperStatus_.
      helper_ = std::jthread([this, rest] {
        // The delay makes the requester actually wait for the reply instead of finding it already
        // there.
        std::this_thread::sleep_for(100ms);
        helperStatus_ = runElevatedApplyWith(rest, env_);
      });
      // The launcher reports success at once, as the prompt would after starting the helper; the
      // outcome arrives only through the files.
      return core::ok();
    };
  }
  std::jthread helper_;
  int helperStatus_ = -1;
};

TEST_F(Requester, RoundTripsThroughTheHelper) {
  ASSERT_TRUE(request(helper(), 10s, {.op = "set-password", .passwordHash = kHash}));
  helper_.join();
  EXPECT_EQ(helperStatus_, 0);
  EXPECT_EQ(core::readFile(env_.passwordHashPath).value_or(""), kHash);

  // A token on clear-password is refused by the helper, and the requester returns the error file's
  // text as its error message.
  auto refused = request(helper(), 10s, {.op = "clear-password", .token = "t"});
  helper_.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unexpected fields");
  EXPECT_TRUE(core::pathExists(env_.passwordHashPath));
  EXPECT_TRUE(std::filesystem::is_empty(env_.inputDir)) << "both files go when the requester returns";
}

TEST_F(Requester, LauncherFailureAndSilenceAreErrorsAndLeaveNoFiles) {
  std::vector<std::string> seen;
  auto failed = request(
      [&](const std::vector<std::string>& args) {
        seen = args;
        // The request is in place, owner-only, when the helper is started.
        const std::string path = env_.inputDir + "/apply-" + args.at(2) + ".json";
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // At launch time the digest handed to the helper matches the bytes on disk.
        EXPECT_EQ(shaHex(core::readFile(path).value_or("")), args.at(4));
        // The real launcher fails on this platform with the message checked below.
        return launchElevatedHelper(args);
      },
      10s, {.op = "clear-password"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "administrator approval is required (elevation is only available on Windows)");
  // Five arguments: the command name, --id, the id, --sha256 and the digest.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], "--id");
  EXPECT_TRUE(validElevatedRequestId(seen[2]));
  EXPECT_EQ(seen[3], "--sha256");
  // A failed launch still removes the request file.
  EXPECT_TRUE(std::filesystem::is_empty(env_.inputDir));

  // A launcher that claims success but never runs the helper leaves no reply, so the 500 ms wait
  // ends in a timeout and the request is removed.
  auto silent = request([](const std::vector<std::string>&) { return core::ok(); }, 500ms, {.op = "clear-password"});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "timed out waiting for administrator approval");
  EXPECT_TRUE(std::filesystem::is_empty(env_.inputDir));

  // With a missing input directory the request cannot be written; the error keeps the underlying
  // reason after a fixed prefix.
  auto noDir = requestElevatedApplyWith(dir_.file("missing"), launchElevatedHelper, 1s, "clear-password", "", {}, "");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("could not prepare the request: ")) << noDir.error().message();
}

}  // namespace
}  // namespace pontis::device
