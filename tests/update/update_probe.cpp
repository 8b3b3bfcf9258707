// A small program that runs the launch-time update on its own executable, for
// the restart test: it prints its embedded version, updates itself from the
// manifest it is given (restarting into the new release with the same
// arguments) and prints "done" when the update let it go on.
//
// Usage: update_probe MANIFEST_URL KEY CA_FILE
#include <cstdio>

#include "core/version.hpp"
#include "update/launch_update.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::printf("version=%s\n", pontis::core::buildVersion().c_str());
  std::fflush(stdout);
  pontis::update::checkAndApplyOnLaunchWith(
      pontis::core::Context(), pontis::core::Logger::toStderr(pontis::core::Level::kInfo),
      {.manifestUrl = argv[1], .signingKey = argv[2], .http = {.extraCaFile = argv[3]}});
  std::printf("done\n");
  return 0;
}
