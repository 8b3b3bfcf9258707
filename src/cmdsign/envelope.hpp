// The signed command as it reaches the verifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pontis::cmdsign {

inline constexpr std::string_view kDomainLabel = "pontis-cmd-v1";
inline constexpr std::string_view kDefaultAlg = "ed25519";
inline constexpr std::string_view kRealmLabel = "realm";

struct Envelope {
  std::string version;
  std::string alg;  // "ed25519" or "es256"; empty means "ed25519"
  std::string command;
  std::string target;
  std::string extra;
  int64_t issuedAt = 0;  // Unix milliseconds
  std::string nonce;
  int64_t counter = 0;
  std::string keyId;
  std::string realm;    // bound only when not empty
  std::string payload;  // JSON text of the command's arguments
  std::string sig;      // standard base64, padded
};

inline std::string_view algOf(const Envelope& env) { return env.alg.empty() ? kDefaultAlg : env.alg; }

}  // namespace pontis::cmdsign
