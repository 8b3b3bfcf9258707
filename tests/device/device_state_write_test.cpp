// The device record and its token as one change: a process that dies between
// any two steps of a change leaves a pair that the next start completes, never
// a new record beside the old token or the reverse.
#include "device/device_state_write.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

const DeviceFile kOld{.machineUuid = "hw-1",
                      .label = "box",
                      .realm = "r0",
                      .mqServer = "wss://mq0",
                      .tokenScope = "machine",
                      .publicId = "100200300"};

struct Pair {
  std::string record;  // the YAML text; "" for no file
  std::optional<std::string> token;
};

class DeviceStateWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(saveDevice(devicePath_, kOld));
    ASSERT_TRUE(tokens_.save("T0"));
  }
  Pair onDisk() const {
    auto bytes = core::readFile(devicePath_);
    return {bytes ? *bytes : "", tokens_.load()};
  }
  // Runs the change in a child process that ends (as a crash would) right
  // after `step`; true when the child got there.
  bool crashAfter(const DeviceStateChange& change, int step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      FileTokenStore tokens(tokens_.path());
      (void)commitDeviceState(devicePath_, tokens, change, [step](int s) {
        if (s == step) ::_exit(0);
      });
      ::_exit(3);  // the step never came
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status) == 0;
  }

  pontis::testing::TempDir dir_;
  std::string devicePath_ = dir_.file("device.yaml");
  FileTokenStore tokens_{dir_.file("pontis-remote.device-token")};
  core::Logger log_;
};

TEST_F(DeviceStateWrite, ACrashBetweenAnyTwoStepsIsFinishedAtTheNextStart) {
  const DeviceFile registered{.machineUuid = "hw-1",
                              .ownerEmail = "ann@example.com",
                              .label = "box",
                              .realm = "r1",
                              .mqServer = "wss://mq1",
                              .registered = true,
                              .tokenScope = "machine",
                              .publicId = "100200300"};
  const DeviceFile newIdentity{.machineUuid = "hw-1~2",
                               .label = "box",
                               .realm = "r2",
                               .mqServer = "wss://mq2",
                               .tokenScope = "machine",
                               .publicId = "400500600"};
  struct Case {
    const char* name;
    DeviceStateChange change;
    Pair after;
  } cases[] = {
      {"registration", {registered, TokenChange::kSet, "T1"}, {encodeDeviceFile(registered), "T1"}},
      {"a new identity from the handshake",
       {newIdentity, TokenChange::kSet, "T2"},
       {encodeDeviceFile(newIdentity), "T2"}},
      {"unregistration",
       {DeviceFile{.machineUuid = "hw-1"}, TokenChange::kClear, ""},
       {encodeDeviceFile(DeviceFile{.machineUuid = "hw-1"}), std::nullopt}},
      {"a new token alone", {std::nullopt, TokenChange::kSet, "T3"}, {encodeDeviceFile(kOld), "T3"}},
      {"the record alone", {registered, TokenChange::kKeep, ""}, {encodeDeviceFile(registered), "T0"}},
  };
  for (const auto& c : cases) {
    for (int step = 1; step <= 3; ++step) {
      SCOPED_TRACE(std::string(c.name) + ", crash after step " + std::to_string(step));
      SetUp();
      if (!crashAfter(c.change, step)) continue;  // this change has no such step
      // The next start.
      recoverDeviceState(devicePath_, tokens_, log_);
      const Pair got = onDisk();
      EXPECT_EQ(got.record, c.after.record);
      EXPECT_EQ(got.token, c.after.token);
      EXPECT_FALSE(core::pathExists(pendingDeviceChangePath(devicePath_)));
      // Finished once; a second start changes nothing.
      recoverDeviceState(devicePath_, tokens_, log_);
      EXPECT_EQ(onDisk().record, got.record);
      EXPECT_EQ(onDisk().token, got.token);
    }
    SetUp();
    ASSERT_TRUE(commitDeviceState(devicePath_, tokens_, c.change)) << c.name;
    EXPECT_EQ(onDisk().record, c.after.record) << c.name;
    EXPECT_EQ(onDisk().token, c.after.token) << c.name;
    EXPECT_FALSE(core::pathExists(pendingDeviceChangePath(devicePath_)));
  }
}

TEST_F(DeviceStateWrite, AnUnfinishedChangeIsFinishedBeforeTheNextOneAndABrokenOneIsDropped) {
  const DeviceFile registered{.machineUuid = "hw-1", .ownerEmail = "ann@example.com", .registered = true};
  // Interrupted after its pending file: the next change (a record alone) must
  // not leave the old token beside what the first one meant.
  ASSERT_TRUE(core::writeSecretFile(pendingDeviceChangePath(devicePath_),
                                    encodeDeviceChange({registered, TokenChange::kSet, "T1"})));
  DeviceFile relabelled = registered;
  relabelled.label = "renamed";
  ASSERT_TRUE(commitDeviceState(devicePath_, tokens_, {relabelled, TokenChange::kKeep, ""}));
  EXPECT_EQ(onDisk().record, encodeDeviceFile(relabelled));
  EXPECT_EQ(onDisk().token, "T1");

  // A pending file that was never whole (cut, or foreign) changes nothing.
  SetUp();
  const std::string whole = encodeDeviceChange({registered, TokenChange::kSet, "T1"});
  for (const std::string& broken : {whole.substr(0, whole.size() - 1), whole.substr(0, whole.size() / 2),
                                    std::string("garbage\n"), std::string()}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(core::writeSecretFile(pendingDeviceChangePath(devicePath_), broken));
    recoverDeviceState(devicePath_, tokens_, log_);
    EXPECT_EQ(onDisk().record, encodeDeviceFile(kOld));
    EXPECT_EQ(onDisk().token, "T0");
    EXPECT_FALSE(core::pathExists(pendingDeviceChangePath(devicePath_)));
  }
}

TEST(DeviceChangeText, KeepsAnyTokenBytesAndTheRecord) {
  const std::string token("a\nb\0c end\n", 11);
  const DeviceStateChange change{DeviceFile{.machineUuid = "hw-1", .ownerEmail = "x\ny"}, TokenChange::kSet, token};
  auto back = decodeDeviceChange(encodeDeviceChange(change));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, TokenChange::kSet);
  EXPECT_EQ(back->newToken, token);
  ASSERT_TRUE(back->record);
  EXPECT_EQ(encodeDeviceFile(*back->record), encodeDeviceFile(*change.record));
  auto kept = decodeDeviceChange(encodeDeviceChange({std::nullopt, TokenChange::kClear, ""}));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->record);
  EXPECT_EQ(kept->token, TokenChange::kClear);
}

}  // namespace
}  // namespace pontis::device
