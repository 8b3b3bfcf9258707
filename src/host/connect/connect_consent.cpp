/*
 * Turns requester-supplied names into text fit for a prompt, and derives the trust and consent
 * outcome of one connect request from its flags, the signature result, the configuration and the
 * device record. The functions keep no state; the handler computes connectTrust first and passes
 * it to decideConsent and ownerAiExec.
 */
#include "host/connect/connect_consent.hpp"

#include "core/text.hpp"

namespace pontis::host {
namespace {

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // Invisible format characters that could disguise a name.
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
      r == 0xFEFF) {
    return false;
  }
  return true;
}

}  // namespace

std::string displaySafe(std::string_view text) {
  text = core::trimSpace(text);
  std::string out;
  size_t kept = 0;
  // The limit counts kept characters, not bytes or dropped ones: a 200-letter name keeps its first
  // 96 letters, and skipped quotes do not use up the allowance.
  for (size_t i = 0; i < text.size() && kept < 96;) {
    const auto d = core::decodeRune(text, i);
    i += d.size;
    if (d.rune == '"' || d.rune == '\\' || !printable(d.rune)) continue;
    core::appendUtf8(out, d.rune);
    ++kept;
  }
  // Trimmed again because removing characters can leave spaces at either end.
  return std::string(core::trimSpace(out));
}

std::string requesterName(std::string_view operatorName, std::string_view from) {
  if (auto op = displaySafe(operatorName); !op.empty()) return op;
  if (auto f = displaySafe(from); !f.empty()) return f + " (unverified name)";
  return "A remote operator";
}

ConnectTrust connectTrust(const config::SecurityConfig& security, bool signedByOperator,
                          const device::DeviceFile& record) {
  ConnectTrust t;
  t.signedByOperator = signedByOperator;
  // A signature always allows the owner claim; an unsigned one needs both the configuration to
  // permit it and a registered device.
  t.ownerAllowed = signedByOperator || (!security.requireSignedConnect && record.registered);
  return t;
}

Consent decideConsent(const ConnectRequest& req, const ConnectTrust& trust, bool passwordAccepted) {
  // A support connect always asks, even when the owner is trusted or the password is right.
  if (req.support) return Consent::kAsk;
  if (req.owner && trust.ownerAllowed) return Consent::kAutoAccept;
  if (passwordAccepted) return Consent::kAutoAccept;
  return Consent::kAsk;
}

bool claimPromptAllowed(const ConnectRequest& req, const device::DeviceFile* record) {
  // Only a plain claim request, with no password and no owner or support flag, on a device that is
  // neither registered nor has an owner email, may ask the person to grant ownership.
  return req.claim && !req.owner && !req.support && req.password.empty() && record != nullptr && !record->registered &&
         record->ownerEmail.empty();
}

bool ownerAiExec(const ConnectRequest& req, const ConnectTrust& trust) {
  return req.owner && trust.signedByOperator && req.aiExec;
}

}  // namespace pontis::host
