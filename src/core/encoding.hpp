// base64, hexadecimal and URL form encoding.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::core {

std::string base64_encode(std::string_view data);         // standard alphabet, padded
std::string base64url_encode_raw(std::string_view data);  // URL alphabet, no padding
// Strict decoding of the standard, padded alphabet.
std::optional<std::string> base64_decode(std::string_view text);
// URL alphabet, padding optional.
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view data);  // lower case
std::optional<std::string> hex_decode(std::string_view text);

// Form encoding of one component: space as "+", unreserved kept, the rest %XX.
std::string query_escape(std::string_view s);
// Percent escaping for a URL user-info part (":" and "@" escaped, space as %20).
std::string userinfo_escape(std::string_view s);
std::optional<std::string> query_unescape(std::string_view s);

// Query parameters; several values per key, keys kept sorted.
using QueryValues = std::map<std::string, std::vector<std::string>>;
std::string encode_query(const QueryValues& values);
QueryValues parse_query(std::string_view query);

}  // namespace pontis::core
