// Opening sealed values.
#include "exec/seal.hpp"
#include "crypto/base64.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/random.hpp"

namespace pontis::exec {
namespace {

core::Result<std::string> aesKey(const crypto::Pkey& priv, const crypto::Pkey& peer) {
  auto shared = crypto::ecdhP256(priv, peer);
  if (!shared) return std::unexpected(shared.error());
  return crypto::hkdfSha256(*shared, {}, kSealInfo, 32);
}

}  // namespace

core::Result<SealKey> SealKey::generate() {
  auto k = crypto::generateP256();
  if (!k) return std::unexpected(k.error());
  auto point = crypto::p256PublicPoint(*k);
  if (!point) return std::unexpected(point.error());
  SealKey out;
  out.priv_ = std::make_shared<const crypto::Pkey>(std::move(*k));
  out.publicPoint_ = std::move(*point);
  out.publicB64_ = pontis::crypto::base64Encode(out.publicPoint_);
  return out;
}

core::Result<SealKey> SealKey::fromScalar(std::string_view scalar) {
  auto k = crypto::p256FromScalar(scalar);
  if (!k) return std::unexpected(k.error());
  SealKey out;
  if (auto point = crypto::p256PublicPoint(*k)) {
    out.publicPoint_ = std::move(*point);
    out.publicB64_ = pontis::crypto::base64Encode(out.publicPoint_);
  }
  out.priv_ = std::make_shared<const crypto::Pkey>(std::move(*k));
  return out;
}

core::Result<std::string> SealKey::open(const Sealed& sealed, std::string_view aad) const {
  const auto epk = pontis::crypto::base64Decode(sealed.epk);
  const auto iv = pontis::crypto::base64Decode(sealed.iv);
  const auto ct = pontis::crypto::base64Decode(sealed.ct);
  if (!epk || !iv || !ct || epk->size() != 65 || iv->size() != 12) return core::fail(kSealMalformed);
  auto peer = crypto::p256FromPoint(*epk);
  if (!peer) return core::fail(kSealMalformed);
  auto key = aesKey(*priv_, *peer);
  if (!key) return core::fail(kSealDecryptFailed);
  auto plain = crypto::aesGcmOpen(*key, *iv, *ct, aad);
  if (!plain) return core::fail(kSealDecryptFailed);
  return plain;
}

core::Result<std::string> openSealed(const SealKey* key, const Sealed& sealed, std::string_view aad) {
  if (key == nullptr) return core::fail(kSealNoKey);
  return key->open(sealed, aad);
}

core::Result<std::string> openSecretText(const SealKey* key, const Sealed& sealed, std::string_view aad) {
  auto plain = openSealed(key, sealed, aad);
  if (!plain) return plain;
  if (plain->size() > kSecretTextMax || !core::validUtf8(*plain)) return core::fail(kSealBadText);
  return plain;
}

core::Result<Sealed> sealTo(std::string_view publicPoint, std::string_view plain, std::string_view aad) {
  auto peer = crypto::p256FromPoint(publicPoint);
  if (!peer) return std::unexpected(peer.error());
  auto eph = crypto::generateP256();
  if (!eph) return std::unexpected(eph.error());
  auto epk = crypto::p256PublicPoint(*eph);
  auto key = aesKey(*eph, *peer);
  auto iv = pontis::crypto::secureRandomBytes(12);
  if (!epk || !key || !iv) return core::fail("seal: cannot seal");
  auto ct = crypto::aesGcmSeal(*key, *iv, plain, aad);
  if (!ct) return std::unexpected(ct.error());
  return Sealed{pontis::crypto::base64Encode(*epk), pontis::crypto::base64Encode(*iv),
                pontis::crypto::base64Encode(*ct)};
}

}  // namespace pontis::exec
