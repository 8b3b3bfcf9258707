// The top-level members of one protocol message, found without parsing their
// values: a reply of many megabytes is handed on as text.
#pragma once

#include <optional>
#include <string_view>

namespace pontis::browser {

// The text of each member's value; empty when the member is absent.
struct CdpEnvelope {
  std::string_view id;
  std::string_view method;
  std::string_view result;
  std::string_view error;
};

// None when the text is not one JSON object (as far as a scan can tell;
// the values themselves are checked by whoever parses them).
std::optional<CdpEnvelope> scanCdpEnvelope(std::string_view text);

}  // namespace pontis::browser
