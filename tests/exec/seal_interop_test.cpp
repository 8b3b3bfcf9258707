// Values sealed by two independent senders — node:crypto, and WebCrypto in
// Debian's Chromium (run as an unprivileged account, sandbox on) — open here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "crypto/base64.hpp"
#include "exec/exec_records.hpp"
#include "exec/seal.hpp"
#include "support/prerequisite.hpp"
#include "support/subprocess.hpp"

namespace pontis::exec {
namespace {

// Directory of the helper scripts that seal values with node:crypto and with WebCrypto.
const std::string kInterop = PONTIS_SOURCE_DIR "/tests/exec/interop";
// The usual uid and gid of the nobody account, used to drop root before the browser starts.
constexpr uid_t kNobody = 65534;

// Covers a plain value, the empty string, multi-byte UTF-8, a 4096-byte value, and a 17-byte value
// with CR, LF and an embedded NUL that the explicit length keeps.
const std::vector<std::string> kValues = {"hunter2", "", "ünïcödé ✓ 🔑", std::string(4096, 'x'),
                                          std::string("line1\r\nline2\0tail", 17)};

// Passes the public key, the session and each value in base64 as arguments, and gives the helper
// up to 120 s. Its stdout is read as a JSON array of sealed records. A non-array gives an empty
// list, so expectOpens fails on the count.
std::vector<Sealed> sealWith(std::vector<std::string> argv, const SealKey& key, const std::string& session) {
  argv.push_back(key.publicB64());
  argv.push_back(session);
  for (const auto& v : kValues) argv.push_back(pontis::crypto::base64Encode(v));
  const auto res = testing::runProcess(argv, {{"PONTIS_SOURCE_DIR", PONTIS_SOURCE_DIR}}, std::chrono::seconds(120));
  EXPECT_EQ(res.exitCode, 0) << res.err;
  std::vector<Sealed> out;
  auto doc = nlohmann::json::parse(res.out, nullptr, false);
  if (!doc.is_array()) {
    ADD_FAILURE() << "not a JSON array: " << res.out << res.err;
    return out;
  }
  for (const auto& e : doc) out.push_back(decodeSealed(e.dump()).value());
  return out;
}

// Each value must open under its own session and fail under any other with kSealDecryptFailed, so
// the session is bound into the seal.
void expectOpens(const std::vector<Sealed>& sealed, const SealKey& key, const std::string& session) {
  ASSERT_EQ(sealed.size(), kValues.size());
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto opened = key.open(sealed[i], session);
    ASSERT_TRUE(opened) << i << ": " << opened.error().message();
    EXPECT_EQ(*opened, kValues[i]) << i;
    auto elsewhere = key.open(sealed[i], session + "-other");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), kSealDecryptFailed);
  }
  // A single typed secret goes through the text checks too.
  EXPECT_EQ(openSecretText(&key, sealed[2], session).value(), kValues[2]);
}

TEST(SealInterop, NodeCryptoSealedValuesOpen) {
  PONTIS_REQUIRE(std::filesystem::exists("/usr/bin/node"), "node");
  const auto key = SealKey::generate().value();
  expectOpens(sealWith({"/usr/bin/node", kInterop + "/seal_node.js"}, key, "sess-node-1"), key, "sess-node-1");
}

TEST(SealInterop, ChromiumWebCryptoSealedValuesOpen) {
  PONTIS_REQUIRE(std::filesystem::exists("/usr/bin/node"), "node");
  PONTIS_REQUIRE(std::filesystem::exists("/usr/bin/chromium"), "chromium");
  PONTIS_REQUIRE(std::filesystem::exists(PONTIS_SOURCE_DIR "/devservice/node_modules/playwright-core"),
                 "devservice/node_modules (playwright-core)");
  const auto key = SealKey::generate().value();
  std::vector<std::string> argv{"/usr/bin/node", kInterop + "/seal_chromium.js"};
  // As root, the helper runs under setpriv as nobody with no extra groups, going through env so
  // that HOME points at /tmp.
  if (::getuid() == 0) {
    // The browser never runs as root (that would need --no-sandbox).
    PONTIS_REQUIRE(std::filesystem::exists("/usr/bin/setpriv"), "setpriv");
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                               "--regid=" + std::to_string(kNobody), "--clear-groups", "/usr/bin/env", "HOME=/tmp"});
  }
  expectOpens(sealWith(argv, key, "sess-web-1"), key, "sess-web-1");
}

}  // namespace
}  // namespace pontis::exec
