/*
 * Parses one integer literal: an optional sign is stripped, the base comes from a 0x, 0o or 0b
 * prefix or, when asked, a leading zero, and std::from_chars reads the remaining digits with the
 * sign put back.
 */
#include "core/int_literal.hpp"

#include <charconv>
#include <string>

namespace pontis::core {

std::expected<int64_t, IntLiteralError> parseIntLiteral(std::string_view s, IntLiteralOptions opts) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // Needs more than two characters, so a bare "0x" stays base 10; from_chars then stops at 'x',
  // giving kSyntax.
  const auto prefixed = [&](char lower) { return v.size() > 2 && v[0] == '0' && (v[1] | 0x20) == lower; };
  if (prefixed('x')) {
    base = 16;
    v.remove_prefix(2);
  } else if (prefixed('o')) {
    base = 8;
    v.remove_prefix(2);
  } else if (prefixed('b')) {
    base = 2;
    v.remove_prefix(2);
  } else if (opts.leadingZeroOctal && v.size() > 1 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  // from_chars takes no "+" and no second sign; the sign goes back on so
  // that the most negative value is in range.
  if (v.empty() || v[0] == '-' || v[0] == '+') return std::unexpected(IntLiteralError::kSyntax);
  const std::string digits = neg ? "-" + std::string(v) : std::string(v);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  if (ec == std::errc::result_out_of_range) return std::unexpected(IntLiteralError::kRange);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::unexpected(IntLiteralError::kSyntax);
  return out;
}

}  // namespace pontis::core
