/*
 * Serializes an envelope into the exact byte string its signature covers. Each variable-length
 * field is prefixed by its big-endian 32-bit length, so field boundaries cannot shift.
 */
#include "cmdsign/signing_base.hpp"

#include "cmdsign/canonical_json.hpp"

namespace pontis::cmdsign {
namespace {

// Writes most significant byte first, so 258 becomes 00 00 01 02.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void putU64(std::string& out, int64_t v) {
  // The cast to unsigned writes a negative value in two's complement, so -1 becomes eight 0xFF
  // bytes.
  const auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

void putBytes(std::string& out, std::string_view b) {
  putU32(out, static_cast<uint32_t>(b.size()));
  out.append(b);
}

}  // namespace

core::Result<std::string> signingBase(const Envelope& env) {
  auto digest = payloadDigest(env.payload);
  // A payload that cannot be digested fails the whole base.
  if (!digest) return std::unexpected(digest.error());
  std::string out;
  putBytes(out, kDomainLabel);
  putBytes(out, algOf(env));
  putBytes(out, env.command);
  putBytes(out, env.target);
  putBytes(out, env.extra);
  putBytes(out, env.keyId);
  putBytes(out, std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
  putU64(out, env.issuedAt);
  putU64(out, env.counter);
  putBytes(out, env.nonce);
  // Left out when empty, so envelopes signed before realms existed still verify.
  if (!env.realm.empty()) {
    putBytes(out, kRealmLabel);
    putBytes(out, env.realm);
  }
  return out;
}

}  // namespace pontis::cmdsign
