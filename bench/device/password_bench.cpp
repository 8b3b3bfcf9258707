// One unattended-password verification at the stored 200000 iterations: what
// each password connect costs the host, and what a guess costs an attacker.
#include <benchmark/benchmark.h>

#include "device/unattended_password.hpp"

namespace {

void benchVerify(benchmark::State& state) {
  const auto hash = pontis::device::hashUnattendedPassword("correct horse battery staple");
  if (!hash || !pontis::device::verifyUnattendedPassword(*hash, "correct horse battery staple")) {
    state.SkipWithError("the hash does not verify");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pontis::device::verifyUnattendedPassword(*hash, "wrong guess"));
  }
}

BENCHMARK(benchVerify)->Name("password/verify_200000")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
