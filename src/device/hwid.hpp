// The computer's hardware id: a name-based UUID (version 5) over the hardware
// addresses of its network adapters, recomputed on every call. It is the
// machine id the service knows the device by, so it must not change between
// starts while the adapters stay the same.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::device::hwid {

// "pontis-hwid", four zero bytes, 0x01. Stored record ids depend on exactly these bytes.
inline constexpr unsigned char kNamespace[16] = {'p', 'o', 'n', 't', 'i', 's', '-', 'h', 'w', 'i', 'd', 0, 0, 0, 0, 1};

// One network interface as the system describes it.
struct NetInterface {
  std::string name;
  bool loopback = false;
  // Backed by a device (a bus, a driver): not a bridge, tunnel, VPN or
  // container veth, which come and go between starts.
  bool deviceBacked = false;
  std::string address;           // "aa:bb:…", empty when none
  std::string permanentAddress;  // as the driver reports it; empty when it does not
};

// The permanent hardware address of an interface, empty when the driver does not report one.
using PermanentAddressFn = std::function<std::string(const std::string& name)>;

// The interfaces under a sysfs net class directory ("/sys/class/net"), in
// directory order; the permanent addresses come from `permanent`.
std::vector<NetInterface> listInterfaces(const std::string& sysClassNet, const PermanentAddressFn& permanent);

// Asks the driver (ethtool) for the permanent address.
std::string driverPermanentAddress(const std::string& name);

// The address texts used as input: device-backed, non-loopback interfaces,
// the permanent address when there is one, without empties, the all-zero
// 6-byte address and duplicates (first occurrence kept).
std::vector<std::string> macAddressesFrom(const std::vector<NetInterface>& interfaces);
std::vector<std::string> macAddresses();

// The identifier of a list of addresses: sorted, joined with "|"; the host
// name (or "unknown") when the list is empty.
std::string uuidFrom(std::vector<std::string> addresses, const std::string& hostname);

// The hardware id of this computer; never empty.
std::string uuid();

// RFC 4122 name-based UUID with SHA-1, as lower-case text.
std::string uuidV5(std::string_view name, const unsigned char (&nameSpace)[16]);

// Normalises an address text ("AA-BB-…" or "aa:bb:…") to lower-case hex
// pairs joined by ":"; empty when it is not one.
std::string formatHardwareAddress(std::string_view text);

// This computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace pontis::device::hwid
