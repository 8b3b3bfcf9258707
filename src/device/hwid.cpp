/*
 * Derives a stable machine identifier from network hardware addresses. listInterfaces reads each
 * entry of a sysfs net directory, taking its flags, whether a device link exists and its current
 * address, and asks a supplied function for the permanent address. macAddressesFrom keeps only
 * device-backed, non-loopback adapters and prefers the permanent address. It also drops empty,
 * all-zero and repeated addresses. uuidFrom sorts the list, so directory order does not matter,
 * joins it with "|" and hashes it into a version 5 UUID; with no usable address it hashes the host
 * name or "unknown".
 */
#include "device/hwid.hpp"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace pontis::device::hwid {
namespace {

// The loopback bit of the hex flags word that sysfs reports.
constexpr unsigned kIffLoopback = 0x8;
constexpr unsigned kMaxAddrLen = 32;  // the kernel's MAX_ADDR_LEN

std::string readSmallFile(const std::string& path) {
  auto v = core::readRegularFile(path, 4096);
  // Failure gives an empty string, so a missing attribute leaves the flags or address empty.
  if (!v) {
    // sysfs attributes report a size of 4096 whatever they hold; read them plainly.
    auto r = core::readFile(path);
    return r ? *r : std::string();
  }
  return *v;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string formatHardwareAddress(std::string_view text) {
  // Pairs of hex digits, each followed by one separator except the last.
  if (text.empty() || text.size() % 3 != 2) return {};
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // Separators may be mixed: "AA-bb:CC" becomes "aa:bb:cc".
    if (i + 2 < text.size() && text[i + 2] != ':' && text[i + 2] != '-') return {};
    if (!core::hexDecode(text.substr(i, 2))) return {};
    if (!out.empty()) out += ':';
    out += core::asciiLower(text.substr(i, 2));
  }
  return out;
}

std::vector<NetInterface> listInterfaces(const std::string& sysClassNet, const PermanentAddressFn& permanent) {
  std::vector<NetInterface> out;
  DIR* d = ::opendir(sysClassNet.c_str());
  // An unreadable directory gives no interfaces, so uuid falls back to the host name.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = core::pathJoin(sysClassNet, name);
    NetInterface nic;
    nic.name = name;
    const std::string flags = trim(readSmallFile(core::pathJoin(base, "flags")));
    // The flags are parsed as hex; empty flags count as not loopback.
    nic.loopback = !flags.empty() && (std::strtoul(flags.c_str(), nullptr, 16) & kIffLoopback) != 0;
    struct stat st {};
    // stat follows the "device" link; if it exists, the interface counts as device-backed.
    nic.deviceBacked = ::stat(core::pathJoin(base, "device").c_str(), &st) == 0;
    nic.address = formatHardwareAddress(trim(readSmallFile(core::pathJoin(base, "address"))));
    if (permanent) nic.permanentAddress = formatHardwareAddress(permanent(name));
    out.push_back(std::move(nic));
  }
  ::closedir(d);
  return out;
}

std::string driverPermanentAddress(const std::string& name) {
  // The name must fit in ifr_name with room for its NUL; the zeroed ifreq supplies that NUL after
  // memcpy.
  if (name.size() >= IFNAMSIZ) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Holds the request header followed by up to kMaxAddrLen address bytes, aligned for the header.
  alignas(ethtool_perm_addr) unsigned char buf[sizeof(ethtool_perm_addr) + kMaxAddrLen] = {};
  auto* req = reinterpret_cast<ethtool_perm_addr*>(buf);
  req->cmd = ETHTOOL_GPERMADDR;
  // Tells the driver how much room there is; on return it holds the actual address length.
  req->size = kMaxAddrLen;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(buf);
  const int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
  ::close(fd);
  // A length outside 1..kMaxAddrLen is discarded rather than read past the buffer.
  if (rc != 0 || req->size == 0 || req->size > kMaxAddrLen) return {};
  const unsigned char* data = buf + sizeof(ethtool_perm_addr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool allZero = true;
  for (unsigned i = 0; i < req->size; ++i) {
    if (i > 0) out += ':';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
    allZero = allZero && data[i] == 0;
  }
  return allZero ? std::string() : out;  // a driver without one reports zeros
}

std::vector<std::string> macAddressesFrom(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& nic : interfaces) {
    if (nic.loopback || !nic.deviceBacked) continue;
    const std::string& addr = nic.permanentAddress.empty() ? nic.address : nic.permanentAddress;
    // Only the 6-byte all-zero form is dropped here; an all-zero permanent address has already
    // come back empty.
    if (addr.empty() || addr == "00:00:00:00:00:00") continue;
    // Linear search; the first occurrence is kept, in interface order.
    if (std::find(out.begin(), out.end(), addr) != out.end()) continue;
    out.push_back(addr);
  }
  return out;
}

std::vector<std::string> macAddresses() {
  return macAddressesFrom(listInterfaces("/sys/class/net", driverPermanentAddress));
}

std::string uuidV5(std::string_view name, const unsigned char (&nameSpace)[16]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  EVP_DigestUpdate(md, nameSpace, sizeof nameSpace);
  EVP_DigestUpdate(md, name.data(), name.size());
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  // The top nibble of byte 6 becomes 5, the version; only the first 16 of SHA-1's 20 bytes are
  // used.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  // The top two bits of byte 8 become 10, the variant.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string hostName() {
  char buf[256] = {0};
  // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string uuidFrom(std::vector<std::string> addresses, const std::string& hostname) {
  if (addresses.empty()) addresses.push_back(hostname.empty() ? "unknown" : hostname);
  // Sorting makes ["b","a"] and ["a","b"] both hash "a|b". The vector is a copy, so the caller's
  // order is untouched.
  std::sort(addresses.begin(), addresses.end());
  std::string joined;
  for (const auto& a : addresses) {
    if (!joined.empty()) joined += '|';
    joined += a;
  }
  return uuidV5(joined, kNamespace);
}

std::string uuid() {
  auto addresses = macAddresses();
  // A second read happens before falling back to the host name.
  if (addresses.empty()) addresses = macAddresses();
  return uuidFrom(std::move(addresses), hostName());
}

}  // namespace pontis::device::hwid
