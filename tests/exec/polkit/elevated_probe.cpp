// Runs one command through the administrator runner this account is offered
// and prints what came back, for polkit_elevated_test.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/elevated_runner.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return std::fprintf(stderr, "usage: elevated_probe COMMAND [LIMIT_SECONDS]\n"), 2;
  auto runner = pontis::exec::findElevatedRunner([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  if (!runner) return std::printf("offered=false\n"), 0;
  // A shorter limit is this probe's own: it calls the runner the way the product's runner does.
  const auto r = argc == 3 ? pontis::exec::runWithPkexec(pontis::core::Context(), argv[1],
                                                         {"/usr/bin/pkexec", std::chrono::seconds(std::atoi(argv[2]))})
                           : (*runner)(pontis::core::Context(), argv[1]);
  std::printf("offered=true\ndeclined=%s\nexit=%lld\nerr=%s\nms=%lld\nstdout=%s\n", r.declined ? "true" : "false",
              static_cast<long long>(r.exitCode), r.err ? r.err->message().c_str() : "",
              static_cast<long long>(r.durationMs), r.stdoutText.c_str());
  return 0;
}
