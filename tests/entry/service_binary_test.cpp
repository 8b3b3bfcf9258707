// `pontis-remote service` against devservice: it provisions, keeps presence,
// accepts an owner-signed connect, serves it in a worker child process, marks
// the session live for the tray and ends it on the tray's request, refuses an
// unsigned owner connect to an unowned computer, and starts presence again
// when its credentials change on disk.
#include "service_fixture.hpp"
#include "support/subprocess.hpp"

namespace pontis {
namespace {

using testing::eventually;
using testing::ServiceProcess;
using testing::ServiceRole;
using Json = core::json::Value;
using namespace std::chrono_literals;

// The steps depend on each other's order. The refused and expired connects run while no session is
// live. The replay has to come after the accepted connect that spent the nonce "once-only". The
// credential rewrite comes last, so presence restarts on an idle service.
TEST_F(ServiceRole, ServesAnOwnerSignedConnectInAWorkerAndEndsItOnTheTraysRequest) {
  ServiceProcess service(dir_.path());
  // Presence on devservice's device record is the sign that the service has provisioned and
  // subscribed. The fixture's connect() addresses that record, so no connect is sent before this
  // holds.
  ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << "the service never subscribed\n"
                                                                                  << log();
  // The state file is compared as an exact string, so any change in key order, spacing or a
  // trailing newline fails this check.
  EXPECT_EQ(sessionState(), R"({"active":false,"label":"","session_id":""})");

  // Nothing has registered this computer, unlike the last test, which edits device.yaml. So an
  // owner claim without a signature is refused here.
  const Json refused = connect(R"({"owner":true,"signed":false,"wait_s":10})");
  EXPECT_EQ(refused.value("outcome", ""), "rejected") << "an unsigned owner connect to an unowned computer\n" << log();

  // A genuine signature made an hour ago has expired.
  const auto hourAgo =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch() - 1h)
          .count();
  // issued_at is milliseconds since the epoch, shifted back by 3,600,000 ms. It is spliced into
  // the raw JSON as a bare number.
  const Json expired = connect(R"({"owner":true,"signed":true,"alg":"Ed25519","issued_at":)" + std::to_string(hourAgo) +
                               R"(,"wait_s":10})");
  EXPECT_EQ(expired.value("outcome", ""), "rejected") << expired.dump();

  // The nonce is reused word for word by the replay check, so the two strings must stay equal.
  const Json ok = connect(R"({"owner":true,"signed":true,"alg":"Ed25519","nonce":"once-only","wait_s":20})");
  // This is an ASSERT because every later step needs the session id from this answer.
  ASSERT_EQ(ok.value("outcome", ""), "accepted") << ok.dump() << "\n" << log();
  const std::string sessionId = ok.value("session_id", "");
  // The viewer's ticket is reported just before the session is marked live.
  const std::string live =
      R"({"active":true,"label":"Live — remote support in progress","session_id":")" + sessionId + R"("})";
  // The label, em dash included, must match byte for byte.
  EXPECT_TRUE(eventually([&] { return sessionState() == live; }, 5s)) << sessionState();
  // The agents count comes from devservice's session record. A count of 1 means the worker child
  // has connected to the session, not merely been launched.
  EXPECT_TRUE(eventually([&] { return svc_->json("GET", "/api/sessions/" + sessionId).value("agents", 0) == 1; }, 20s))
      << "the worker never joined the session\n"
      << log();
  // This log line shows the session is served by a separately launched worker rather than inside
  // the service.
  EXPECT_NE(log().find("remote-desktop worker launched"), std::string::npos);

  // The tray's request is a file holding the session id and a newline, with mode 0600. The service
  // has to notice it, end that session and remove the file.
  ASSERT_TRUE(core::writeFile(dir_.file("session-end-request"), sessionId + "\n", 0600));
  EXPECT_TRUE(eventually([&] { return sessionState() == R"({"active":false,"label":"","session_id":""})"; }, 10s))
      << sessionState() << "\n"
      << log();
  EXPECT_NE(log().find("tray requested end of the remote-desktop session"), std::string::npos);
  // The request file being gone shows it was consumed, so it cannot end a later session a second
  // time.
  EXPECT_FALSE(core::pathExists(dir_.file("session-end-request")));

  // The same signature again is a replay: the owner claim is no longer trusted.
  const Json replayed = connect(R"({"owner":true,"signed":true,"alg":"Ed25519","nonce":"once-only","wait_s":10})");
  // The session has ended, yet the same nonce is still refused, so used nonces outlive the session
  // that spent them.
  EXPECT_EQ(replayed.value("outcome", ""), "rejected") << replayed.dump();

  // New credentials on disk: presence starts again with them.
  const auto token = core::readFile(dir_.file("pontis-remote.device-token"));
  // The token is read back only so the same bytes can be written again. The reload must therefore
  // be triggered by the rewrite itself, not by new content.
  ASSERT_TRUE(token);
  // The short pause keeps the rewrite apart in time from the token's original write.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(core::writeSecretFile(dir_.file("pontis-remote.device-token"), *token));
  EXPECT_TRUE(eventually(
      [&] { return log().find("service: device credentials changed on disk; reloading") != std::string::npos; }, 10s))
      << log();
  // Presence must come back after the reload, which shows the subscription was restarted with the
  // reloaded credentials.
  EXPECT_TRUE(eventually([&] { return device().value("presence", false); }, 20s));
  // An exit code of 0 shows the service shut down cleanly after the reload.
  EXPECT_EQ(service.stop(), 0);
}

// sh -c takes the argument after the script as $0, so "$0" expands to PONTIS_BINARY. The password
// reaches set-password on stdin, with its trailing newline.
TEST_F(ServiceRole, TheUnattendedPasswordAdmitsAConnectUntilWrongGuessesLockIt) {
  auto set =
      testing::runProcess({"/bin/sh", "-c", "printf 'correct horse\\n' | \"$0\" set-password --stdin", PONTIS_BINARY},
                          {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, 20s);
  // The password must be stored before the service starts, since the service is not restarted
  // afterwards.
  ASSERT_EQ(set.exitCode, 0) << set.err;
  ServiceProcess service(dir_.path());
  ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();

  const Json admitted = connect(R"({"password":"correct horse","wait_s":20})");
  ASSERT_EQ(admitted.value("outcome", ""), "accepted") << admitted.dump() << "\n" << log();
  // The admitted session is ended before the guessing starts, so the lockout is tested with no
  // session live.
  ASSERT_TRUE(core::writeFile(dir_.file("session-end-request"), admitted.value("session_id", "") + "\n", 0600));
  ASSERT_TRUE(eventually([&] { return sessionState().find("\"active\":false") != std::string::npos; }, 10s));

  // Five wrong guesses are made, and each is expected to be refused on its own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(connect(R"({"password":"wrong","wait_s":10})").value("outcome", ""), "rejected") << i;
  }
  // The correct password is now refused. That shows a lock, not just a mismatch.
  const Json locked = connect(R"({"password":"correct horse","wait_s":10})");
  EXPECT_EQ(locked.value("outcome", ""), "rejected") << "five wrong guesses lock password connects";
  EXPECT_NE(log().find("too many wrong unattended passwords — password connects locked"), std::string::npos) << log();
  EXPECT_NE(log().find("unattended password refused — locked after repeated wrong passwords"), std::string::npos);
}

// Running the binary once with no role provisions the device and exits with 0, which leaves
// device.yaml in the state directory.
TEST_F(ServiceRole, AnUnsignedOwnerConnectToARegisteredDeviceDependsOnRequireSignedConnect) {
  // Provision once, then mark the computer registered to an account.
  auto first = testing::runProcess({PONTIS_BINARY}, {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, 30s);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  auto text = core::readFile(dir_.file("device.yaml"));
  ASSERT_TRUE(text);
  std::string yaml = *text;
  const auto at = yaml.find("registered: false");
  ASSERT_NE(at, std::string::npos) << yaml;
  // 17 is the length of "registered: false" (11 + 1 + 5). It is replaced by the 16-character
  // "registered: true".
  yaml.replace(at, 17, "registered: true");
  ASSERT_TRUE(core::writeSecretFile(dir_.file("device.yaml"), yaml));
  // The base overlay is kept so each pass rewrites the file from it, instead of appending the
  // setting twice.
  const std::string overlay = *core::readFile(dir_.file("pontis-remote.yaml"));

  // The two-space indent places require_signed_connect under the fixture's "security:" map. That
  // block ends the overlay, so the key lands inside it.
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required ? "require_signed_connect" : "signing not required");
    ASSERT_TRUE(core::writeFile(dir_.file("pontis-remote.yaml"),
                                overlay + (required ? "  require_signed_connect: true\n" : ""), 0600));
    // Each pass starts a fresh service so it reads the overlay just written. It is stopped at the
    // end of the pass.
    ServiceProcess service(dir_.path());
    ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();
    const Json unsigned_ = connect(R"({"owner":true,"signed":false,"wait_s":10})");
    EXPECT_EQ(unsigned_.value("outcome", ""), required ? "rejected" : "accepted") << unsigned_.dump();
    EXPECT_EQ(service.stop(), 0);
  }
}

}  // namespace
}  // namespace pontis
