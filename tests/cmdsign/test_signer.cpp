/*
 * Implements TestKey: fresh key pairs from OpenSSL's quick keygen, their raw public keys in the
 * form decodePinnedKey accepts, and raw signatures. ES256 signatures come out of OpenSSL as DER
 * and are unpacked into fixed 64-byte r||s, the form verifySig takes. Ed25519 signatures are
 * returned as produced. signEnvelope signs an envelope's signing base and stores the base64 of the
 * signature in it.
 */
#include "cmdsign/test_signer.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <vector>

#include "cmdsign/signing_base.hpp"
#include "crypto/base64.hpp"

namespace pontis::cmdsign::testing {

void TestKey::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

TestKey TestKey::ed25519() {
  TestKey k;
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // Ed25519 public keys are 32 raw bytes.
  std::string pub(32, '\0');
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(k.key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  k.pinned_ = {"ed25519", pub};
  return k;
}

TestKey TestKey::es256() {
  TestKey k;
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // The encoded public point is read into a buffer sized for the 65-byte uncompressed point that
  // es256 keys must be.
  std::string pub(65, '\0');
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k.key_.get(), OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(pub.data()),
                                  pub.size(), &len);
  k.pinned_ = {"es256", pub};
  return k;
}

std::string TestKey::configText() const { return pinned_.alg + ":" + crypto::base64Encode(pinned_.pub); }

std::string TestKey::sign(std::string_view message) const {
  const bool ec = pinned_.alg == "es256";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // ES256 is given SHA-256 to hash inside the sign call; Ed25519 takes a null digest because it
  // signs the message in one pass.
  EVP_DigestSignInit(ctx, nullptr, ec ? EVP_sha256() : nullptr, nullptr, key_.get());
  size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // The call with a null buffer only reports the largest possible length. The second call writes
  // the signature and sets len to its real size, which for DER ECDSA can be shorter.
  EVP_DigestSign(ctx, nullptr, &len, msg, message.size());
  std::vector<unsigned char> sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, msg, message.size());
  EVP_MD_CTX_free(ctx);
  if (!ec) return std::string(sig.begin(), sig.begin() + static_cast<long>(len));
  const unsigned char* p = sig.data();
  ECDSA_SIG* der = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  std::string out(64, '\0');
  // BN_bn2binpad left-pads r and s to 32 bytes each, so a value with leading zero bytes still
  // fills its half.
  BN_bn2binpad(ECDSA_SIG_get0_r(der), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(der), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(der);
  return out;
}

// signingBase(env).value() throws if no base can be built, so the payload must be JSON.
void TestKey::signEnvelope(Envelope& env) const { env.sig = crypto::base64Encode(sign(signingBase(env).value())); }

}  // namespace pontis::cmdsign::testing
