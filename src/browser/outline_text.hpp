// Text helpers of the page outline: hiding secrets (also percent-encoded or
// with changed white space), cleaning and quoting names.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::browser {

using Redactor = std::function<std::string(std::string_view)>;

inline constexpr size_t kOutlineTextLimit = 300;
inline constexpr const char* kSecretMark = "[secret]";

// The expression (RE2 syntax) that finds `secret` as typed, percent-encoded,
// or with its white space written differently.
std::string outlineSecretPattern(std::string_view secret);

// Replaces every occurrence of the secrets (longest first) by "[secret]".
Redactor outlineRedactor(const std::vector<std::string>& secrets);

// Redacted, control characters as spaces, white space collapsed, at most
// `limit` characters followed by "…" when cut.
std::string outlineCleanText(const Redactor& redact, std::string_view text, size_t limit);

// The cleaned text (limit 300) in double quotes, backslashes and quotes escaped.
std::string outlineQuote(const Redactor& redact, std::string_view text);

}  // namespace pontis::browser
