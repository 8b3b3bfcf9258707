// set-password and elevated-apply as child processes of the built binary.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "device/elevated_request.hpp"
#include "device/unattended_password.hpp"
#include "support/prerequisite.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace pontis {
namespace {

using testing::ProcessResult;
using testing::TempDir;

// Compared whole against the child's standard error, so any change to this wording in the binary
// must be made here too.
constexpr const char* kNeedsAdmin =
    "set-password: the unattended service is installed, so changing the unattended password needs administrator "
    "rights. Run this command from an elevated (Run as administrator) prompt.\n";

// True only when the test runs with effective uid 0 and setpriv is executable; the privileged test
// needs both to start its children as another user.
bool canDropPrivileges() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

class SetPasswordBinary : public ::testing::Test {
 protected:
  // Runs the binary with `input` on its standard input.
  ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") {
    // In the script $0 is the binary and $1 the input; shift drops the input so "$@" holds only
    // the arguments. printf '%s' writes the input exactly, adding no line end, so each test
    // controls the line endings the binary sees, and an empty input gives a standard input that
    // ends at once.
    std::vector<std::string> argv = {"/bin/sh", "-c", "in=$1; shift; printf '%s' \"$in\" | \"$0\" \"$@\"",
                                     PONTIS_BINARY, input};
    // The arguments follow sh's $0 and $1, so they become "$@" in the script.
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, std::chrono::seconds(20));
  }
  std::string hashFile() const { return dir_.file("password.hash"); }

  TempDir dir_;
};

// Only the first line is read: "ignored" never reaches the password, and the trailing CR and LF
// are dropped.
TEST_F(SetPasswordBinary, StdinLineIsStoredWithoutItsCrLf) {
  auto r = run({"set-password", "--stdin"}, "s3cret pass\r\nignored\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Unattended password set.\n");
  EXPECT_EQ(r.out, "");
  auto text = core::readFile(hashFile());
  ASSERT_TRUE(text);
  // 73 characters is the hash text itself (22 salt characters, "$200000$", 43 key characters), so
  // no line end was written to the file.
  EXPECT_EQ(text->size(), 73u) << "the hash text, no line end";
  EXPECT_TRUE(device::verifyUnattendedPassword(*text, "s3cret pass"));
  // Failing with a trailing CR shows the CR was stripped too, not only the LF.
  EXPECT_FALSE(device::verifyUnattendedPassword(*text, "s3cret pass\r"));
  struct stat st {};
  ASSERT_EQ(::stat(hashFile().c_str(), &st), 0);
  // Only the permission bits are compared, and they must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetPasswordBinary, EmptyPasswordsAreRefused) {
  // White space with CRLF, a bare LF and no input at all must each be refused, and none may leave
  // a hash file behind.
  for (std::string input : {"   \r\n", "\n", ""}) {
    // The single-dash spelling reaches the same empty-password check as --stdin.
    auto r = run({"set-password", "-stdin"}, input);
    EXPECT_EQ(r.exitCode, 1) << input.size();
    EXPECT_EQ(r.err, "set-password: password must not be empty\n");
    EXPECT_FALSE(core::pathExists(hashFile()));
  }
}

TEST_F(SetPasswordBinary, ClearRemovesTheHashAndAMissingOneIsNoError) {
  // A hash file exists first; the second pass runs after it is gone, which shows that clearing a
  // missing file still exits 0.
  ASSERT_TRUE(core::writeFile(hashFile(), "old", 0600));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"set-password", "--stdin", "--clear"}, {"set-password", "--clear"}}) {
    // The input is ignored in both passes: --clear wins whether or not --stdin is given.
    auto r = run(args, "new password\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Unattended password cleared.\n");
    EXPECT_FALSE(core::pathExists(hashFile()));
  }
}

TEST_F(SetPasswordBinary, BadCommandLineIsStatusTwoAndNoTerminalIsAReadError) {
  auto bad = run({"set-password", "--bogus"});
  // An unknown flag gives status 2 together with the usage text.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("Usage of set-password:"), std::string::npos) << bad.err;

  // Without --stdin the password comes from a terminal; setsid leaves the child without one.
  ASSERT_EQ(::access("/usr/bin/setsid", X_OK), 0);
  // setsid -w waits for the child and returns its status; the new session has no controlling
  // terminal, so the prompt is written but reading the password fails.
  auto r = testing::runProcess({"/usr/bin/setsid", "-w", PONTIS_BINARY, "set-password"},
                               {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 1);
  // The prompt is printed to standard error before the read fails, hence the expected prefix.
  EXPECT_TRUE(r.err.starts_with("New unattended password: \nset-password: cannot read password: ")) << r.err;
  EXPECT_FALSE(core::pathExists(hashFile()));
}

// An unprivileged user against a machine directory it cannot write: refused,
// and nothing lands in the per-user directories it could write instead.
TEST(PrivilegedWrites, AnUnwritableMachineDirectoryRefusesAndWritesNothingElsewhere) {
  PONTIS_REQUIRE(canDropPrivileges(), "root and /usr/bin/setpriv to run the child as an unprivileged user");
  TempDir machine;  // root-owned 0755
  // Readable and enterable by the unprivileged child, but it cannot create files in it.
  ASSERT_EQ(::chmod(machine.path().c_str(), 0755), 0);
  // Known content, checked after every refusal to show the real hash was neither replaced nor
  // removed.
  ASSERT_TRUE(core::writeFile(machine.file("password.hash"), "the-real-hash", 0600));
  TempDir home;
  // Writable by anyone, so a per-user fallback write by the child would land here and the
  // emptiness checks below would catch it.
  ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
  // HOME and XDG_STATE_HOME both point into the writable home, the places a per-user fallback
  // would use.
  const std::map<std::string, std::string> env = {
      {"PONTIS_REMOTE_STATE_DIR", machine.path()}, {"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}};
  auto asNobody = [&](const std::string& input, const std::vector<std::string>& args) {
    // The same piping as SetPasswordBinary::run, but exec replaces the shell with setpriv, which
    // sets real and effective uid and gid to 65534 and drops supplementary groups; env -C then
    // makes $HOME the working directory, so files written relative to it would also show up in
    // home.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "in=$1; shift; printf '%s' \"$in\" | exec setpriv --reuid=65534 --regid=65534 --clear-groups "
        "env -C \"$HOME\" \"$0\" \"$@\"",
        PONTIS_BINARY, input};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, env, std::chrono::seconds(20));
  };

  for (const auto& args :
       std::vector<std::vector<std::string>>{{"set-password", "--stdin"}, {"set-password", "--clear"}}) {
    auto r = asNobody("new password\n", args);
    // args[1] tells the --stdin case from the --clear case in a failure message.
    EXPECT_EQ(r.exitCode, 1) << args[1] << ": " << r.err;
    EXPECT_EQ(r.err, kNeedsAdmin) << args[1];
  }
  // value_or("") turns a removed file into a plain mismatch.
  EXPECT_EQ(core::readFile(machine.file("password.hash")).value_or(""), "the-real-hash");
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "nothing in the fallback or working directory";

  // The elevated helper run without rights says so through the error file.
  ASSERT_EQ(::mkdir(machine.file("user").c_str(), 0777), 0);
  // chmod after mkdir because the process umask can strip bits from the mode given to mkdir.
  ASSERT_EQ(::chmod(machine.file("user").c_str(), 0777), 0);
  const std::string id = "00112233445566778899aabbccddeeff";
  // The request body asks for clear-password, which would remove the hash file if it were applied.
  const std::string body = device::encodeElevatedRequest({.op = "clear-password"});
  const std::string request = machine.file("user/apply-" + id + ".json");
  ASSERT_TRUE(core::writeFile(request, body, 0644));
  // Empty standard input; the helper needs only its request file and flags.
  auto r = asNobody("", {"elevated-apply", "--id", id, "--sha256", std::string(64, '0')});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The helper reports its refusal in a file named after the request with ".err" appended, removes
  // the request, and leaves the hash alone.
  EXPECT_EQ(core::readFile(request + ".err").value_or(""), "administrator rights were not granted");
  EXPECT_FALSE(core::pathExists(request));
  EXPECT_EQ(core::readFile(machine.file("password.hash")).value_or(""), "the-real-hash");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ElevatedApplyBinary, AppliesAnApprovedRequestAndRefusesABadId) {
  TempDir machine;
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string body = device::encodeElevatedRequest({.op = "clear-password"});
  // The digest is taken over the exact request body, then hex-encoded to 64 characters for
  // --sha256, so the request passes its integrity check.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  const std::string sha = core::hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
  ASSERT_TRUE(core::writeFile(machine.file("password.hash"), "old", 0600));
  ASSERT_TRUE(core::writeFile(machine.file("apply-" + id + ".json"), body, 0600));
  const std::map<std::string, std::string> env = {{"PONTIS_REMOTE_STATE_DIR", machine.path()}};

  // The id with its first character dropped is 31 characters; it is refused with status 2 before
  // anything is applied, so the hash file stays.
  auto bad = testing::runProcess({PONTIS_BINARY, "elevated-apply", "--id", id.substr(1), "--sha256", sha}, env);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_TRUE(core::pathExists(machine.file("password.hash")));

  auto r = testing::runProcess({PONTIS_BINARY, "elevated-apply", "--id", id, "--sha256", sha}, env);
  // On failure both the child's standard error and the helper's error file are printed.
  EXPECT_EQ(r.exitCode, 0) << r.err << core::readFile(machine.file("apply-" + id + ".json.err")).value_or("");
  // Applying clear-password removed the hash, and a successful apply leaves neither the request
  // nor an error file behind.
  EXPECT_FALSE(core::pathExists(machine.file("password.hash")));
  EXPECT_FALSE(core::pathExists(machine.file("apply-" + id + ".json")));
  EXPECT_FALSE(core::pathExists(machine.file("apply-" + id + ".json.err")));
}

}  // namespace
}  // namespace pontis
