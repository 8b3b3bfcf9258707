// The elevated request file: its JSON, the checks a privileged helper makes,
// and what applying it writes.
#include "device/elevated_request.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "device/unattended_password.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

// Machine id given to validation and apply; device records must name it.
constexpr std::string_view kHwid = "6f1c2d3e-4b5a-5c6d-8e7f-0123456789ab";

// Hex of the SHA-256 of data, the form loadElevatedRequest compares against.
std::string shaHex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// A set-device request with every record field filled; validation accepts it, and the cases below
// each edit one field.
ElevatedRequest setDevice() {
  DeviceFile d{.machineUuid = std::string(kHwid),
               .ownerEmail = "ann@example.com",
               .label = "Ann's laptop",
               .realm = "acme",
               .mqServer = "wss://mq.example.com/socket",
               .registered = true,
               .tokenScope = "machine",
               .publicId = "123456789"};
  return ElevatedRequest{.op = "set-device", .device = d, .token = "dev-token-1"};
}

TEST(ElevatedRequestJson, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  // Members come in a fixed order, and device fields use the record's names such as MachineUUID
  // instead of the request's snake_case keys.
  EXPECT_EQ(encodeElevatedRequest(setDevice()),
            R"({"op":"set-device","device":{"MachineUUID":"6f1c2d3e-4b5a-5c6d-8e7f-0123456789ab",)"
            R"("OwnerEmail":"ann@example.com","Label":"Ann's laptop","Realm":"acme",)"
            R"("MQServer":"wss://mq.example.com/socket","Registered":true,"TokenScope":"machine",)"
            R"("PublicID":"123456789"},"token":"dev-token-1"})");
  // Empty fields are left out, so a bare operation encodes as a one-member object.
  EXPECT_EQ(encodeElevatedRequest({.op = "clear-password"}), R"({"op":"clear-password"})");
  EXPECT_EQ(encodeElevatedRequest({.op = "set-password", .passwordHash = "a$1$b"}),
            R"({"op":"set-password","password_hash":"a$1$b"})");

  // Decoding the encoded text gives back an equal record, compared through its YAML encoding.
  auto back = decodeElevatedRequest(encodeElevatedRequest(setDevice()));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->device);
  EXPECT_EQ(encodeDeviceFile(*back->device), encodeDeviceFile(*setDevice().device));
  EXPECT_EQ(back->token, "dev-token-1");
}

TEST(ElevatedRequestJson, RefusesUnknownKeysWrongKindsAndTrailingText) {
  // Rejected: unknown keys at either level, a key in the wrong case, wrong JSON types, an array as
  // device, a second value after the object, a top-level array and empty text.
  for (std::string_view bad : {
           R"({"op":"clear-password","extra":1})",
           R"({"op":"set-device","device":{"MachineUUID":"x","Owner":"y"}})",
           R"({"OP":"clear-password"})",
           R"({"op":1})",
           R"({"op":"set-device","device":{"Registered":"yes"}})",
           R"({"op":"set-device","device":[]})",
           R"({"op":"clear-password"} {})",
           R"(["op"])",
           "",
       }) {
    auto r = decodeElevatedRequest(bad);
    ASSERT_FALSE(r) << bad;
    // Every decode failure reports this one message, whatever the cause.
    EXPECT_EQ(r.error().message(), "request file is not valid");
  }
  // JSON null is taken as an absent member for device and token, so decoding succeeds with no
  // device.
  auto nulls = decodeElevatedRequest(R"({"op":"clear-device","device":null,"token":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->device);
}

// The cases mark the limits: a record id is the machine id alone or with a tilde and a short
// suffix without spaces; owners of 321 bytes, labels of 257, tokens that are empty, 4097 bytes
// long or contain DEL, and a 13-digit or lettered public id are refused, while a non-ASCII token
// and empty optional fields pass.
TEST(ElevatedRequestValidation, ChecksEachOperationsFields) {
  // Asserted valid first, so the set-password cases fail only because of their own edit.
  const std::string goodHash = "MDEyMzQ1Njc4OWFiY2RlZg$200000$" + std::string(43, 'A');
  ASSERT_TRUE(validPasswordHash(goodHash));
  using Edit = std::function<void(ElevatedRequest&)>;
  // Each case starts from req, applies edit when one is set, and expects either acceptance or this
  // exact message.
  struct Case {
    const char* name;
    ElevatedRequest req;
    Edit edit;
    std::string error;  // empty: accepted
  } cases[] = {
      {"set-device", setDevice(), nullptr, ""},
      {"suffixed record id", setDevice(), [](auto& r) { r.device->machineUuid = std::string(kHwid) + "~2"; }, ""},
      {"empty optional fields", setDevice(),
       [](auto& r) { r.device->publicId = r.device->tokenScope = r.device->ownerEmail = r.device->label = ""; }, ""},
      {"another machine", setDevice(), [](auto& r) { r.device->machineUuid = "0b1c2d3e-4b5a-5c6d-8e7f-0123456789ab"; },
       "request is for a different machine"},
      {"bare tilde", setDevice(), [](auto& r) { r.device->machineUuid = std::string(kHwid) + "~"; },
       "request is for a different machine"},
      {"prefix without tilde", setDevice(), [](auto& r) { r.device->machineUuid = std::string(kHwid) + "2"; },
       "request is for a different machine"},
      {"space in record id", setDevice(), [](auto& r) { r.device->machineUuid = std::string(kHwid) + "~a b"; },
       "request is for a different machine"},
      {"overlong record id", setDevice(),
       [](auto& r) { r.device->machineUuid = std::string(kHwid) + "~" + std::string(200, 'x'); },
       "request is for a different machine"},
      {"password hash on set-device", setDevice(), [&](auto& r) { r.passwordHash = goodHash; }, "unexpected fields"},
      {"no device", {.op = "set-device", .token = "t"}, nullptr, "device missing"},
      {"empty realm", setDevice(), [](auto& r) { r.device->realm = ""; }, "malformed realm"},
      {"realm with newline", setDevice(), [](auto& r) { r.device->realm = "a\nb"; }, "malformed realm"},
      {"broker with user", setDevice(), [](auto& r) { r.device->mqServer = "wss://eve:pw@mq.example.com"; },
       "malformed broker address"},
      {"broker ftp", setDevice(), [](auto& r) { r.device->mqServer = "ftp://mq.example.com"; },
       "malformed broker address"},
      {"public id letters", setDevice(), [](auto& r) { r.device->publicId = "12a"; }, "malformed machine id"},
      {"public id 13 digits", setDevice(), [](auto& r) { r.device->publicId = "1234567890123"; },
       "malformed machine id"},
      {"owner with CR", setDevice(), [](auto& r) { r.device->ownerEmail = "a@b\r"; }, "malformed owner"},
      {"owner 321 bytes", setDevice(), [](auto& r) { r.device->ownerEmail = std::string(321, 'a'); },
       "malformed owner"},
      {"label with NUL", setDevice(), [](auto& r) { r.device->label = std::string("a\0b", 3); }, "malformed label"},
      {"label 257 bytes", setDevice(), [](auto& r) { r.device->label = std::string(257, 'a'); }, "malformed label"},
      {"token scope user", setDevice(), [](auto& r) { r.device->tokenScope = "user"; }, "malformed token scope"},
      {"empty token", setDevice(), [](auto& r) { r.token = ""; }, "malformed device token"},
      {"token with DEL", setDevice(), [](auto& r) { r.token = "ab\x7f"; }, "malformed device token"},
      {"token 4097 bytes", setDevice(), [](auto& r) { r.token = std::string(4097, 't'); }, "malformed device token"},
      {"non-ASCII token", setDevice(), [](auto& r) { r.token = "tök€n"; }, ""},
      {"set-password", {.op = "set-password", .passwordHash = goodHash}, nullptr, ""},
      {"set-password truncated hash",
       {.op = "set-password", .passwordHash = goodHash.substr(0, 30)},
       nullptr,
       "malformed password hash"},
      {"set-password without hash", {.op = "set-password"}, nullptr, "malformed password hash"},
      {"set-password with token",
       {.op = "set-password", .passwordHash = goodHash, .token = "t"},
       nullptr,
       "unexpected fields"},
      {"clear-password", {.op = "clear-password"}, nullptr, ""},
      {"clear-password with hash", {.op = "clear-password", .passwordHash = goodHash}, nullptr, "unexpected fields"},
      {"clear-device with device", {.op = "clear-device", .device = DeviceFile{}}, nullptr, "unexpected fields"},
      {"clear-device", {.op = "clear-device"}, nullptr, ""},
      {"unknown", {.op = "rm -rf"}, nullptr, "unknown operation"},
  };
  for (auto& c : cases) {
    // Edits change the case's own copy in place, which is why the loop takes cases by non-const
    // reference.
    if (c.edit) c.edit(c.req);
    // The record id is compared against kHwid; each operation may carry only its own fields.
    auto st = validateElevatedRequest(c.req, kHwid);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // An empty machine id matches no record, so set-device is refused.
  auto noHwid = validateElevatedRequest(setDevice(), "");
  ASSERT_FALSE(noHwid);
  EXPECT_EQ(noHwid.error().message(), "request is for a different machine");
}

// Accepted: ws, wss, http and https in any letter case, with a port, path, query, IPv6 literal or
// non-ASCII host. Refused: a missing scheme or host, any user part, other schemes, spaces, a bad
// port, control characters and percent escapes.
TEST(ElevatedRequestValidation, BrokerAddresses) {
  for (std::string_view ok : {"ws://mq.example.com", "WSS://mq.example.com:443/socket.io/?x=1", "http://10.0.0.1:8080",
                              "https://[::1]:9000/", "wss://bücher.example"}) {
    EXPECT_TRUE(validBrokerUrl(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "mq.example.com", "ws://", "ws:///path", "ws://@mq.example.com", "ws://user@mq.example.com",
        "ws://u:p@mq.example.com/", "ftp://mq.example.com", "javascript:alert(1)", "ws://mq example.com",
        "ws://mq.example.com:80x", "ws://mq.exa\nmple.com", "ws://mq%2fexample.com"}) {
    EXPECT_FALSE(validBrokerUrl(bad)) << bad;
  }
  // Length limit: five scheme characters plus 507 host bytes, 512 in all, passes; one byte more
  // fails.
  EXPECT_TRUE(validBrokerUrl("ws://" + std::string(507, 'a')));
  EXPECT_FALSE(validBrokerUrl("ws://" + std::string(508, 'a')));
}

TEST(ElevatedRequestFile, LoadsOnlyTheApprovedPlainFile) {
  testing::TempDir dir;
  const std::string body = encodeElevatedRequest({.op = "clear-password"});
  const std::string path = dir.file("apply.json");
  ASSERT_TRUE(core::writeFile(path, body, 0600));

  // The digest argument is the hex SHA-256 of the file's exact bytes.
  auto ok = loadElevatedRequest(path, shaHex(body));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->op, "clear-password");

  const auto errorOf = [](const core::Result<ElevatedRequest>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  // One extra byte, a shortened digest and a non-hex digest all report the same mismatch.
  EXPECT_EQ(errorOf(loadElevatedRequest(path, shaHex(body + " "))), "request file does not match the approved request");
  EXPECT_EQ(errorOf(loadElevatedRequest(path, shaHex(body).substr(2))),
            "request file does not match the approved request");
  EXPECT_EQ(errorOf(loadElevatedRequest(path, "zz")), "request file does not match the approved request");

  const std::string link = dir.file("link.json");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  // A symlink is refused even when its target is valid and its digest matches.
  EXPECT_EQ(errorOf(loadElevatedRequest(link, shaHex(body))), "request file missing or not a plain file");
  // A pipe would block a plain open until someone writes.
  const std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Refusal instead of a hang shows the file type is checked before any blocking read; a missing
  // file gets the same message.
  EXPECT_EQ(errorOf(loadElevatedRequest(fifo, shaHex(""))), "request file missing or not a plain file");
  EXPECT_EQ(errorOf(loadElevatedRequest(dir.file("none.json"), shaHex(""))),
            "request file missing or not a plain file");
  // One byte over kMaxElevatedRequest is refused like a missing file, even with a matching digest.
  const std::string big(kMaxElevatedRequest + 1, ' ');
  ASSERT_TRUE(core::writeFile(dir.file("big.json"), big, 0600));
  EXPECT_EQ(errorOf(loadElevatedRequest(dir.file("big.json"), shaHex(big))),
            "request file missing or not a plain file");

  // The digest matches, so the refusal comes from decoding, which rejects the extra key.
  const std::string junk = R"({"op":"clear-password","x":1})";
  ASSERT_TRUE(core::writeFile(dir.file("junk.json"), junk, 0600));
  EXPECT_EQ(errorOf(loadElevatedRequest(dir.file("junk.json"), shaHex(junk))), "request file is not valid");
}

// Applies requests into a temporary directory, with kHwid as the machine id.
class ApplyTest : public ::testing::Test {
 protected:
  core::Status apply(const ElevatedRequest& req) {
    return applyElevatedRequest(req, dir_.file("device.yaml"), dir_.file("password.hash"), tokens_, kHwid);
  }
  // Keeps only the permission bits, so the file type plays no part in comparisons.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  testing::TempDir dir_;
  FileTokenStore tokens_{dir_.file("pontis-remote.device-token")};
};

TEST_F(ApplyTest, EachOperationWritesItsFilesOwnerOnly) {
  ASSERT_TRUE(apply(setDevice()));
  // set-device stores the token through the FileTokenStore and the record as encodeDeviceFile
  // output, both at mode 0600.
  EXPECT_EQ(tokens_.load(), std::optional<std::string>("dev-token-1"));
  EXPECT_EQ(core::readFile(dir_.file("device.yaml")).value(), encodeDeviceFile(*setDevice().device));
  EXPECT_EQ(modeOf(dir_.file("device.yaml")), 0600u);
  EXPECT_EQ(modeOf(tokens_.path()), 0600u);

  ASSERT_TRUE(apply({.op = "clear-device"}));
  EXPECT_FALSE(core::pathExists(tokens_.path()));
  // clear-device deletes the token and rewrites the record so it holds only the machine id.
  EXPECT_EQ(core::readFile(dir_.file("device.yaml")).value(), encodeDeviceFile({.machineUuid = std::string(kHwid)}));

  // An existing, wider file is replaced whole and ends up owner-only.
  ASSERT_TRUE(core::writeFile(dir_.file("password.hash"), "old-and-longer-content", 0644));
  // The new content is shorter than the old, so leftover bytes would show if the file were
  // overwritten in place instead of replaced.
  ASSERT_TRUE(apply({.op = "set-password", .passwordHash = "s$200000$k"}));
  EXPECT_EQ(core::readFile(dir_.file("password.hash")).value(), "s$200000$k");
  EXPECT_EQ(modeOf(dir_.file("password.hash")), 0600u);

  ASSERT_TRUE(apply({.op = "clear-password"}));
  EXPECT_FALSE(core::pathExists(dir_.file("password.hash")));
  EXPECT_TRUE(apply({.op = "clear-password"})) << "nothing to clear is success";

  // apply rejects an unknown operation by itself, without validation having run.
  auto unknown = apply({.op = "format-disk"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown operation");
}

}  // namespace
}  // namespace pontis::device
