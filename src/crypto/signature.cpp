/*
 * Checks Ed25519 and ECDSA P-256 signatures against raw public keys through OpenSSL. Each check
 * turns the raw key into an EVP_PKEY, turns an ES256 signature from r||s into DER, and hands both
 * to one digest-verify routine. Any shape or decoding problem answers false, and OpenSSL's error
 * queue is cleared on those paths.
 */
#include "crypto/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace pontis::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// md is null for Ed25519, which hashes internally, and SHA-256 for ES256. The one-shot
// EVP_DigestVerify is used in both cases.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, const unsigned char* sig, size_t sigLen, std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig, sigLen, bytes(msg), msg.size()) == 1;
  ERR_clear_error();  // a refusal leaves entries that nobody reads
  return ok;
}

// The point is decoded by OpenSSL, which refuses one that is not on the curve.
Pkey p256PublicKey(std::string_view pub) {
  // An uncompressed point is 0x04 followed by 32-byte x and y, 65 bytes in all.
  if (pub.size() != 65 || static_cast<unsigned char>(pub[0]) != 0x04) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // A writable array, because the OSSL_PARAM constructor takes a non-const char*. A length of 0
  // lets it measure the string.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return Pkey(key);
}

// r||s as the DER structure OpenSSL verifies.
std::vector<unsigned char> derSignature(std::string_view sig) {
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  // The caller has already checked for 64 bytes: r is the first 32 and s the last 32, both
  // big-endian.
  BIGNUM* r = BN_bin2bn(bytes(sig), 32, nullptr);
  BIGNUM* sv = BN_bin2bn(bytes(sig) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and sv; otherwise they are freed here.
  if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
    BN_free(r);
    BN_free(sv);
    return {};
  }
  // The first call only measures; the second writes the bytes and advances p.
  const int len = i2d_ECDSA_SIG(s.get(), nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(s.get(), &p);
  return der;
}

}  // namespace

bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  // Ed25519 signatures are checked directly, with no DER step.
  return digestVerify(key.get(), nullptr, bytes(sig), sig.size(), message);
}

bool verifyEs256(std::string_view pub, std::string_view message, std::string_view sig) {
  if (sig.size() != 64) return false;
  Pkey key = p256PublicKey(pub);
  if (!key) return false;
  const auto der = derSignature(sig);
  if (der.empty()) return false;
  return digestVerify(key.get(), EVP_sha256(), der.data(), der.size(), message);
}

}  // namespace pontis::crypto
