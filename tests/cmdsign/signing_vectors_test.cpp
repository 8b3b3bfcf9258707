// Envelopes whose canonical payload, signing base and signature were made
// outside this code (data/make_signing_vectors.py, with the openssl tool).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmdsign/canonical_json.hpp"
#include "cmdsign/read_file.hpp"
#include "cmdsign/signing_base.hpp"
#include "cmdsign/test_signer.hpp"
#include "cmdsign/verify.hpp"
#include "core/encoding.hpp"

namespace pontis::cmdsign {
namespace {

// One vector: the envelope as signed, plus the canonical payload and the signing base the external
// signer produced for it.
struct Vector {
  std::string name;
  Envelope env;
  std::string canonical;
  std::string base;
};

class SigningVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The payload, canonical form and signing base are hex in the file and decoded here. The
    // Envelope braces fill fields by position, so their order must follow Envelope's declaration.
    const auto doc = nlohmann::json::parse(testing::readFile(PONTIS_CMDSIGN_DATA_DIR "/signing_vectors.json"));
    for (const auto& [id, text] : doc["keys"].items()) {
      auto key = decodePinnedKey(text.get<std::string>());
      ASSERT_TRUE(key) << key.error().message();
      keyring_.keys.emplace(id, *key);
    }
    for (const auto& v : doc["vectors"]) {
      const auto& e = v["envelope"];
      Envelope env{e["version"],
                   e["alg"],
                   e["command"],
                   e["target"],
                   e["extra"],
                   e["issued_at"],
                   e["nonce"],
                   e["counter"],
                   e["key_id"],
                   e["realm"],
                   core::hexDecode(e["payload_hex"].get<std::string>()).value(),
                   e["sig"]};
      vectors_.push_back({v["name"], std::move(env), core::hexDecode(v["canonical_hex"].get<std::string>()).value(),
                          core::hexDecode(v["signing_base_hex"].get<std::string>()).value()});
    }
    // Exactly six vectors are expected, so a file with a different count fails before any test
    // runs.
    ASSERT_EQ(vectors_.size(), 6u);
  }

  core::Status check(const Envelope& env) {
    // Every argument after the envelope is empty, zero or null. With these, an unedited vector
    // passes and each edit below is refused with the signature error.
    return verify(keyring_, env, {}, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero(), nullptr,
                  nullptr);
  }

  MapKeyring keyring_;
  std::vector<Vector> vectors_;
};

TEST_F(SigningVectors, CanonicalFormAndSigningBaseMatchTheSigner) {
  for (const auto& v : vectors_) {
    // Both results are compared byte for byte with the signer's; the signing base is compared as
    // hex so a mismatch prints readably.
    EXPECT_EQ(canonicalize(v.env.payload).value_or("?"), v.canonical) << v.name;
    EXPECT_EQ(core::hexEncode(signingBase(v.env).value_or("?")), core::hexEncode(v.base)) << v.name;
    EXPECT_TRUE(check(v.env)) << v.name;
  }
}

TEST_F(SigningVectors, AnyChangeToASignedFieldBreaksTheSignature) {
  // Each edit changes one signed field, and all must fail with the same signature message. The
  // signature edit sets character 5 to "B" if it was "A" and to "A" otherwise, so it always
  // changes.
  const std::vector<std::pair<const char*, std::function<void(Envelope&)>>> edits = {
      {"command", [](Envelope& e) { e.command += "x"; }},
      {"target", [](Envelope& e) { e.target += "x"; }},
      {"extra", [](Envelope& e) { e.extra += "x"; }},
      {"issued_at", [](Envelope& e) { e.issuedAt += 1; }},
      {"counter", [](Envelope& e) { e.counter += 1; }},
      {"nonce", [](Envelope& e) { e.nonce += "x"; }},
      {"realm", [](Envelope& e) { e.realm += "x"; }},
      {"payload", [](Envelope& e) { e.payload = R"({"owner":false})"; }},
      {"signature", [](Envelope& e) { e.sig[5] = e.sig[5] == 'A' ? 'B' : 'A'; }},
  };
  for (const auto& v : vectors_) {
    for (const auto& [what, edit] : edits) {
      Envelope env = v.env;
      edit(env);
      auto st = check(env);
      ASSERT_FALSE(st) << v.name << ", " << what;
      EXPECT_EQ(st.error().message(), "cmdsign: signature does not verify") << v.name << ", " << what;
    }
  }
}

// Re-laying out the payload keeps the signature valid: only its canonical form is signed.
TEST_F(SigningVectors, LayoutOfThePayloadIsNotSigned) {
  // Only the first vector is used, and its payload must canonicalize to the same text as this
  // re-laid-out object for the check to pass.
  Envelope env = vectors_.front().env;
  env.payload = " {\n  \"owner\" : true\n} ";
  EXPECT_TRUE(check(env));
}

}  // namespace
}  // namespace pontis::cmdsign
