/*
 * Dispatches a signature check to the crypto routine matching the pinned key's algorithm and
 * refuses any other algorithm.
 */
#include "cmdsign/signature.hpp"

#include "crypto/signature.hpp"

namespace pontis::cmdsign {

bool verifySig(const PinnedKey& key, std::string_view message, std::string_view sig) {
  if (key.alg == "ed25519") return crypto::verifyEd25519(key.pub, message, sig);
  if (key.alg == "es256") return crypto::verifyEs256(key.pub, message, sig);
  return false;
}

}  // namespace pontis::cmdsign
