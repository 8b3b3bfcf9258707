// ECDH P-256, HKDF-SHA-256 and AES-256-GCM through OpenSSL's EVP interface.
#include "exec/seal_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

namespace pontis::exec::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

char kGroup[] = "P-256";

core::Result<Pkey> fromParams(OSSL_PARAM* params, int selection) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 || EVP_PKEY_fromdata(ctx.get(), &out, selection, params) <= 0) {
    return core::fail("ec: invalid key");
  }
  return Pkey(out);
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

core::Result<Pkey> generateP256() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup);
  if (k == nullptr) return core::fail("ec: key generation failed");
  return Pkey(k);
}

core::Result<Pkey> p256FromScalar(std::string_view scalar) {
  if (scalar.size() != 32) return core::fail("ec: invalid private key");
  Owned<BIGNUM> priv(BN_bin2bn(bytes(scalar), int(scalar.size()), nullptr));
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) {
    return core::fail("ec: invalid private key");
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return core::fail("ec: invalid private key");
  return fromParams(params.get(), EVP_PKEY_KEYPAIR);
}

core::Result<std::string> p256PublicPoint(const Pkey& key) {
  std::string out(65, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                      out.size(), &len) <= 0 ||
      len != 65 || out[0] != 0x04) {
    return core::fail("ec: no public key");
  }
  return out;
}

core::Result<Pkey> p256FromPoint(std::string_view point) {
  if (point.size() != 65 || point[0] != 0x04) return core::fail("ec: not an uncompressed P-256 point");
  std::string copy(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
      OSSL_PARAM_construct_end(),
  };
  auto key = fromParams(params, EVP_PKEY_PUBLIC_KEY);
  if (!key) return core::fail("ec: not a point on P-256");
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return core::fail("ec: not a point on P-256");
  return key;
}

core::Result<std::string> ecdhP256(const Pkey& priv, const Pkey& peer) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != 32) {
    return core::fail("ecdh: failed");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0 || len != 32) {
    return core::fail("ecdh: failed");
  }
  return out;
}

core::Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return core::fail("hkdf: unavailable");
  char digest[] = "SHA256";
  std::string k(ikm), s(salt), i(info);
  OSSL_PARAM params[5];
  int np = 0;
  params[np++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[np++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size());
  if (!s.empty()) params[np++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size());
  params[np++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), i.size());
  params[np] = OSSL_PARAM_construct_end();
  std::string out(n, '\0');
  if (n == 0 || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), n, params) <= 0) {
    return core::fail("hkdf: failed");
  }
  return out;
}

core::Result<std::string> aesGcmSeal(std::string_view key, std::string_view iv, std::string_view plain,
                                     std::string_view aad) {
  if (key.size() != 32 || iv.size() != 12) return core::fail("aes-gcm: bad key or nonce size");
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)) <= 0 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) <= 0) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plain), int(plain.size())) <= 0) {
    return core::fail("aes-gcm: seal failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) <= 0) {
    return core::fail("aes-gcm: seal failed");
  }
  return out;
}

core::Result<std::string> aesGcmOpen(std::string_view key, std::string_view iv, std::string_view sealed,
                                     std::string_view aad) {
  if (key.size() != 32 || iv.size() != 12 || sealed.size() < 16) return core::fail("aes-gcm: open failed");
  if (sealed.size() - 16 > size_t(INT32_MAX) || aad.size() > size_t(INT32_MAX))
    return core::fail("aes-gcm: open failed");
  const std::string_view ct = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)) <= 0 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) <= 0) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, bytes(ct), int(ct.size())) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) <= 0 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) <= 0) {
    return core::fail("aes-gcm: open failed");
  }
  return out;
}

}  // namespace pontis::exec::crypto
