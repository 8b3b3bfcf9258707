// The hardware id over a fixture sysfs tree, the device file's text and its
// refusals, the token file, and the small derivations of the record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <span>
#include <tuple>

#include "core/files.hpp"
#include "device/device_file.hpp"
#include "device/hwid.hpp"
#include "device/provisioning.hpp"
#include "device/token_store.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// One interface directory as sysfs shows it.
void addInterface(const TempDir& root, const std::string& name, const std::string& address, const std::string& flags,
                  bool device) {
  const std::string dir = root.file(name);
  fs::create_directories(dir);
  ASSERT_TRUE(core::writeFile(dir + "/address", address + "\n", 0644));
  ASSERT_TRUE(core::writeFile(dir + "/flags", flags + "\n", 0644));
  if (device) fs::create_directories(dir + "/device");
}

TEST(Hwid, CountsOnlyDeviceBackedAdaptersByTheirPermanentAddress) {
  TempDir root;
  addInterface(root, "lo", "00:00:00:00:00:00", "0x9", false);
  addInterface(root, "enp3s0", "A4:83:E7:01:02:03", "0x1003", true);
  // Wi-Fi with a randomised current address: the permanent one counts.
  addInterface(root, "wlp2s0", "3a:11:22:33:44:55", "0x1003", true);
  addInterface(root, "docker0", "02:42:ac:11:00:01", "0x1003", false);
  addInterface(root, "veth12ab", "9e:00:11:22:33:44", "0x1003", false);
  addInterface(root, "tun0", "", "0x1091", false);
  addInterface(root, "enp3s0.2", "a4:83:e7:01:02:03", "0x1003", true);   // same address twice: one entry
  addInterface(root, "ib0", "00:00:00:00:00:00:00:00", "0x1003", true);  // longer all-zero: kept
  addInterface(root, "dummy", "00:00:00:00:00:00", "0x1003", true);      // 6-byte all-zero: dropped
  const std::map<std::string, std::string> permanent = {{"wlp2s0", "f0:18:98:aa:bb:cc"}};
  const hwid::PermanentAddressFn driver = [&](const std::string& name) {
    auto it = permanent.find(name);
    return it == permanent.end() ? std::string() : it->second;
  };
  auto macs = hwid::macAddressesFrom(hwid::listInterfaces(root.path(), driver));
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<std::string>{"00:00:00:00:00:00:00:00", "a4:83:e7:01:02:03", "f0:18:98:aa:bb:cc"}));

  // A container or VPN coming up adds no device-backed adapter: the id stays.
  const std::string before = hwid::uuidFrom(macs, "host");
  addInterface(root, "br-5f3a", "02:42:de:ad:be:ef", "0x1003", false);
  EXPECT_EQ(hwid::uuidFrom(hwid::macAddressesFrom(hwid::listInterfaces(root.path(), driver)), "host"), before);
}

TEST(Hwid, UuidIsVersionFiveUnderTheProductNamespaceWhateverTheOrder) {
  // Reference values from Python's uuid.uuid5 with the same 16 namespace bytes.
  EXPECT_EQ(hwid::uuidFrom({"f0:18:98:aa:bb:cc", "a4:83:e7:01:02:03"}, "h"), "cd84d8a3-c828-58fe-b278-47f8fd6d087c");
  EXPECT_EQ(hwid::uuidFrom({"a4:83:e7:01:02:03", "f0:18:98:aa:bb:cc"}, "h"), "cd84d8a3-c828-58fe-b278-47f8fd6d087c");
  EXPECT_EQ(hwid::uuidFrom({}, ""), "16372289-b8c4-53b0-8502-ba1cbe77bd8c") << "no adapters and no host name";
  EXPECT_EQ(hwid::uuidFrom({}, "box"), hwid::uuidFrom({"box"}, "other"));
  const std::string id = hwid::uuid();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(hwid::uuid(), id) << "recomputed, and stable";
}

TEST(Hwid, HardwareAddressText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"A4:83:E7:01:02:03", "a4:83:e7:01:02:03"},
      {"a4-83-e7-01-02-03", "a4:83:e7:01:02:03"},
      {"", ""},
      {"a4:83:e7:01:02:", ""},
      {"zz:00", ""},
      {"a483", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hwid::formatHardwareAddress(in), want) << in;
}

// The encoder writes the keys in one fixed order and wraps every string value in double quotes,
// escaping an embedded quote as backslash-quote, so the label `Ann's "PC"` comes out as `"Ann's
// \"PC\""`. An empty owner_email is still written.
TEST(DeviceFile, WrittenInKeyOrderAndReadBack) {
  DeviceFile rec{.machineUuid = "id~2",
                 .ownerEmail = "",
                 .label = "Ann's \"PC\"",
                 .realm = "apps:pontis:acme",
                 .mqServer = "https://mq.example",
                 .registered = true,
                 .tokenScope = "machine",
                 .publicId = "123456789"};
  EXPECT_EQ(
      encodeDeviceFile(rec),
      "machine_uuid: \"id~2\"\nowner_email: \"\"\nlabel: \"Ann's \\\"PC\\\"\"\nrealm: \"apps:pontis:acme\"\n"
      "mq_server: \"https://mq.example\"\nregistered: true\ntoken_scope: \"machine\"\npublic_id: \"123456789\"\n");
  auto back = decodeDeviceFile(encodeDeviceFile(rec));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the re-encoded text checks every field of the decoded record in one assertion.
  EXPECT_EQ(encodeDeviceFile(*back), encodeDeviceFile(rec));
  // In the empty record the optional token_scope and public_id keys are left out, but the other
  // six keys are always written, even when empty or false.
  EXPECT_EQ(encodeDeviceFile(DeviceFile{}),
            "machine_uuid: \"\"\nowner_email: \"\"\nlabel: \"\"\nrealm: \"\"\nmq_server: \"\"\nregistered: false\n");

  // Plain scalars, as other writers lay the file out; unknown keys ignored.
  auto plain = decodeDeviceFile("machine_uuid: abc\nregistered: true\npublic_id: \"00123456\"\nextra: 1\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->machineUuid, "abc");
  EXPECT_TRUE(plain->registered);
  EXPECT_EQ(plain->publicId, "00123456");
  // Each of these fails to decode: a sequence where a scalar is expected, a registered value that
  // is neither true nor false, a top-level list instead of a mapping, an unclosed flow sequence,
  // and a plain scalar that holds a second colon.
  for (const char* bad :
       {"machine_uuid: [1, 2]\n", "registered: maybe\n", "- a\n- b\n", "label: [1, 2\n", "a: b: c\n"}) {
    EXPECT_FALSE(decodeDeviceFile(bad)) << bad;
  }
}

// loadDevice tells three outcomes apart: no file gives an empty record, a file it refuses gives an
// error, and a good file gives its record.
TEST(DeviceFile, LoadRefusesWhatItCannotTrustAndSaveIsOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("device.yaml");
  auto missing = loadDevice(path);
  ASSERT_TRUE(missing) << "a missing file is an empty record";
  EXPECT_EQ(missing->machineUuid, "");

  ASSERT_TRUE(saveDevice(path, {.machineUuid = "m", .publicId = "42"}));
  // saveDevice creates the file owner read/write only, whatever mode it might otherwise get.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(loadDevice(path)->publicId, "42");

  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The text is still valid after the chmod, so only the permission bits can cause this refusal.
  EXPECT_FALSE(loadDevice(path)) << "a file others may write is refused, not read as empty";
  fs::remove(path);
  ASSERT_TRUE(core::writeFile(dir.file("real.yaml"), "machine_uuid: m\n", 0600));
  // The link points at a valid 0600 file, so the refusal comes from the path being a symlink, not
  // from the target's content.
  fs::create_symlink(dir.file("real.yaml"), path);
  EXPECT_FALSE(loadDevice(path));
}

// FileTokenStore keeps the token as the file's bare content. load yields nothing for a missing
// file, an empty file or a path it cannot read as a file.
TEST(TokenStore, BareTextOwnerOnlyAndAnUnreadableFileHoldsNoToken) {
  TempDir dir;
  FileTokenStore store(dir.file("tok"));
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(store.clear()) << "clearing nothing succeeds";
  // The leading space and trailing newline are stored and read back byte for byte.
  ASSERT_TRUE(store.save(" tok-1\n"));
  EXPECT_EQ(store.load(), " tok-1\n") << "nothing is trimmed";
  EXPECT_EQ(modeOf(dir.file("tok")), 0600u);
  ASSERT_TRUE(store.save(""));
  EXPECT_FALSE(store.load()) << "an empty file holds no token";
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(core::pathExists(dir.file("tok")));
  // A directory at the token path cannot be read as a file, so load reports no token.
  fs::create_directory(dir.file("tok"));
  EXPECT_FALSE(store.load());
}

// formatPublicId splits ids of six to nine digits into groups of three from the left, for example
// "1234567" becomes "123 456 7". Ids shorter than six, longer than nine, or containing a non-digit
// come back unchanged.
TEST(DeviceRecord, PublicIdRecordIdAndApply) {
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"", ""},
      {"12345", "12345"},
      {"123456", "123 456"},
      {"1234567", "123 456 7"},
      {"12345678", "123 456 78"},
      {"123456789", "123 456 789"},
      {"1234567890", "1234567890"},
      {"12a456", "12a456"},
  };
  for (const auto& [in, want] : ids) EXPECT_EQ(formatPublicId(in), want) << in;

  const std::string hw = "hw";
  // recordId keeps only hw itself or hw followed by "~" and a non-empty suffix. A valid id in the
  // reply wins over the stored one, a valid stored id is the fallback, and otherwise the result is
  // plain hw: "hw~" with nothing after it and "old-hw~2" both fall back to "hw".
  const std::tuple<std::string_view, std::string_view, std::string_view> records[] = {
      // stored, reply's device id → kept
      {"", "hw", "hw"},    {"hw~2", "", "hw~2"},        {"hw~2", "hw~3", "hw~3"},
      {"hw", "hw~", "hw"}, {"old-hw~2", "other", "hw"}, {"hw~", "", "hw"},
  };
  for (const auto& [stored, reply, want] : std::span(records)) {
    EXPECT_EQ(recordId(stored, hw, reply), want) << stored << " / " << reply;
  }

  // applyProvision returns whether the record changed. Non-empty arguments overwrite fields, and
  // an empty label is filled from hostnameLabel().
  DeviceFile rec{.machineUuid = "hw", .label = "", .realm = "r", .tokenScope = "machine"};
  EXPECT_TRUE(applyProvision(rec, "hw", "", "", "")) << "an empty label is filled, and that is a change";
  EXPECT_EQ(rec.label, hostnameLabel());
  EXPECT_FALSE(applyProvision(rec, "hw", "", "", "")) << "empty values never clear a field";
  EXPECT_EQ(rec.realm, "r");
  EXPECT_TRUE(applyProvision(rec, "hw", "r2", "mq", "77"));
  EXPECT_EQ(rec.realm, "r2");
  EXPECT_EQ(rec.publicId, "77");
}

}  // namespace
}  // namespace pontis::device
