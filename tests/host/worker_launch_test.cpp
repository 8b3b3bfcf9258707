#include "host/worker_process/worker_launch.hpp"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"

namespace pontis::host {
namespace {

// A real child: the secrets reach it through its environment, and its command
// line, which every local user can read, does not show them.
TEST(LaunchWorkerChild, SecretsTravelInTheEnvironment) {
  char tmpl[] = "/tmp/worker-launch-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string out = dir + "/seen";
  const std::string script = "printf '%s|%s|' \"$PONTIS_WORKER_TICKET\" \"$PONTIS_WORKER_ICE\" > " + out +
                             "; tr '\\0' ' ' < /proc/$$/cmdline >> " + out;
  auto launched = launchWorker(false, {"/bin/sh", "-c", script, "--ticket", "s3cret-ticket", "--ice", "[{\"x\":1}]"},
                               core::Logger(), "s1");
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_GT(launched->pid, 0);
  platform::waitForProcessExit(launched->pid);
  auto seen = core::readFile(out);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(seen);
  const auto bar = seen->find('|', seen->find('|') + 1);
  EXPECT_EQ(seen->substr(0, bar), "s3cret-ticket|[{\"x\":1}]");
  EXPECT_THAT(seen->substr(bar), ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_THAT(seen->substr(bar), ::testing::StartsWith("|/bin/sh -c "));
}

}  // namespace
}  // namespace pontis::host
