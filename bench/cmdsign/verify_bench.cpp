// verify() of a typical signed owner connect, per algorithm: what a burst of
// signed commands costs the host.
#include <benchmark/benchmark.h>

#include "cmdsign/test_signer.hpp"
#include "cmdsign/verify.hpp"

namespace {

using namespace pontis::cmdsign;
using namespace std::chrono_literals;

const WallTime kNow{1'700'000'000'000ms};

void benchVerify(benchmark::State& state, bool es256) {
  const auto key = es256 ? testing::TestKey::es256() : testing::TestKey::ed25519();
  const MapKeyring keyring({{"k", key.pinned()}});
  Envelope env{"pontis-cmd-v1",
               key.pinned().alg,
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
  key.signEnvelope(env);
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
