// Fresh key pairs and signatures for the tests and the benchmark, made with OpenSSL.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "cmdsign/envelope.hpp"
#include "cmdsign/pinned_key.hpp"

namespace pontis::cmdsign::testing {

class TestKey {
 public:
  static TestKey ed25519();
  static TestKey es256();

  const PinnedKey& pinned() const { return pinned_; }
  // As the configuration writes it: "alg:base64".
  std::string configText() const;
  // Raw signature: 64 bytes (r||s for ES256).
  std::string sign(std::string_view message) const;
  // Signs env over its signing base (its payload must be JSON) and stores
  // the signature in env.sig.
  void signEnvelope(Envelope& env) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  PinnedKey pinned_;
};

}  // namespace pontis::cmdsign::testing
