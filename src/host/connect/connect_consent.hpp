// The decisions about one connect request: who asks (as shown to the
// person), whether its owner claim is trusted, and whether to ask at all.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "device/device_file.hpp"
#include "host/connect/connect_request.hpp"

namespace pontis::host {

// At most 96 printable characters, without quotes and backslashes, trimmed.
std::string displaySafe(std::string_view text);
// The operator's name when the service vouches for one, else the requester's
// own label marked unverified, else "A remote operator".
std::string requesterName(std::string_view operatorName, std::string_view from);

struct ConnectTrust {
  bool signedByOperator = false;
  bool ownerAllowed = false;  // the owner claim may skip the question
};

// `signedByOperator` comes from the signature check. An unsigned owner claim
// is trusted only where the configuration allows it and the device really has
// an owner: otherwise anyone who can publish to the realm would get an
// unattended session on an unowned computer.
ConnectTrust connectTrust(const config::SecurityConfig& security, bool signedByOperator,
                          const device::DeviceFile& record);

enum class Consent { kAutoAccept, kAsk };
// A correct unattended password accepts a connect that is not a support connect.
Consent decideConsent(const ConnectRequest& req, const ConnectTrust& trust, bool passwordAccepted);

bool claimPromptAllowed(const ConnectRequest& req, const device::DeviceFile* record);
bool ownerAiExec(const ConnectRequest& req, const ConnectTrust& trust);

}  // namespace pontis::host
