/*
 * SHA-256 over OpenSSL's EVP digest interface, with the context kept behind a private State. The
 * constructor and finish both reinitialise the context, so one hasher can digest several messages
 * in turn.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/encoding.hpp"

namespace pontis::crypto {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Freed through EVP_MD_CTX_free when the hasher is destroyed.
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

  void reset() {
    // Without a digest context nothing else here can work either.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->reset(); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view chunk) { EVP_DigestUpdate(state_->ctx.get(), chunk.data(), chunk.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &len);
  // Resetting here lets the next update begin a new message.
  state_->reset();
  return d;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string digestBytes(const Sha256Digest& d) {
  // The 32 raw digest bytes, not hex.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string sha256Hex(std::string_view data) { return core::hexEncode(digestBytes(sha256(data))); }

}  // namespace pontis::crypto
