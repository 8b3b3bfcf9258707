// verify() of a typical signed owner connect, per algorithm: what a burst of
// signed commands costs the host.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmdsign/signing_base.hpp"
#include "cmdsign/verify.hpp"
#include "core/encoding.hpp"

namespace {

using namespace pontis::cmdsign;
using namespace std::chrono_literals;

const WallTime kNow{1'700'000'000'000ms};

std::string rawSignature(EVP_PKEY* key, bool ec, const std::string& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, ec ? EVP_sha256() : nullptr, nullptr, key);
  size_t len = 0;
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  EVP_DigestSign(ctx, nullptr, &len, m, msg.size());
  std::vector<unsigned char> sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, m, msg.size());
  EVP_MD_CTX_free(ctx);
  if (!ec) return std::string(sig.begin(), sig.begin() + static_cast<long>(len));
  const unsigned char* p = sig.data();
  ECDSA_SIG* der = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(der), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(der), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(der);
  return out;
}

void benchVerify(benchmark::State& state, bool ec) {
  EVP_PKEY* key =
      ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string pub(ec ? 65 : 32, '\0');
  size_t len = pub.size();
  if (ec) {
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(pub.data()),
                                    pub.size(), &len);
  } else {
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
  }
  const MapKeyring keyring({{"k", {ec ? "es256" : "ed25519", pub}}});
  Envelope env{"pontis-cmd-v1",
               ec ? "es256" : "ed25519",
               "remote.connect",
               "machine-1",
               "",
               std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count(),
               "nonce",
               0,
               "k",
               "",
               R"({"owner":true})",
               ""};
  env.sig = pontis::core::base64Encode(rawSignature(key, ec, signingBase(env).value()));
  EVP_PKEY_free(key);
  const Clock clock = [] { return kNow; };
  if (!verify(keyring, env, clock, 300s, 0s, nullptr, nullptr)) {
    state.SkipWithError("the envelope does not verify");
    return;
  }
  for (auto _ : state) {
    auto st = verify(keyring, env, clock, 300s, 0s, nullptr, nullptr);
    benchmark::DoNotOptimize(st);
  }
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(benchVerify, ed25519, false)->Name("verify/ed25519");
BENCHMARK_CAPTURE(benchVerify, es256, true)->Name("verify/es256");

}  // namespace

BENCHMARK_MAIN();
