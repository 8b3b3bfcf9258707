// Hexadecimal and URL form encoding (base64 lives in crypto).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::core {

std::string hexEncode(std::string_view data);  // lower case
std::optional<std::string> hexDecode(std::string_view text);

// One path segment, as Go's url.PathEscape ("a/b c" → "a%2Fb%20c"): an id
// from outside can never add a path level or a query.
std::string pathEscape(std::string_view s);
// Form encoding of one component: space as "+", unreserved kept, the rest %XX.
std::string queryEscape(std::string_view s);
// Percent escaping for a URL user-info part (":" and "@" escaped, space as %20).
std::string userinfoEscape(std::string_view s);
std::optional<std::string> queryUnescape(std::string_view s);

// Query parameters; several values per key, keys kept sorted.
using QueryValues = std::map<std::string, std::vector<std::string>>;
std::string encodeQuery(const QueryValues& values);
QueryValues parseQuery(std::string_view query);

}  // namespace pontis::core
