// Integer literals as Go and YAML write them: an optional sign, then decimal
// digits or a 0x, 0o or 0b prefix (either case) and digits of that base.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace pontis::core {

enum class IntLiteralError { kSyntax, kRange };

struct IntLiteralOptions {
  bool leadingZeroOctal = false;  // "017" is octal (Go's ParseInt with base 0), else decimal
};

// No white space, no underscores. kRange when the value does not fit 64 bits.
std::expected<int64_t, IntLiteralError> parseIntLiteral(std::string_view s, IntLiteralOptions opts = {});

}  // namespace pontis::core
