/*
 * UTF-8 decoding, encoding and repair, white-space handling, rune counting and Go-style quoting.
 * Everything goes through decodeRune, which turns each invalid byte into U+FFFD with a size of 1.
 * Callers test the pair of U+FFFD and size 1 to tell a bad byte apart from a real encoded U+FFFD.
 * appendValidRune is the shared repair step used by toValidUtf8 and by the JSON string decoder.
 */
#include "core/text.hpp"

#include "core/detail/valid_rune.hpp"

namespace pontis::core {

DecodedRune decodeRune(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const size_t left = s.size() - pos;
  // ASCII bytes decode to themselves with no checks.
  if (b0 < 0x80) return {b0, 1};
  // The index is measured from pos, so a sequence cut short by the end of the text fails the
  // continuation check and is not read out of bounds.
  auto cont = [&](size_t i) { return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80; };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  // Lead bytes C0 and C1 are excluded, since they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    // For example, E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC, using 3 bytes.
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Rejects overlong three-byte forms below 0x800 and encoded surrogates.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // Rejects overlong four-byte forms and values above 0x10FFFF, which an F4 lead byte can still
    // produce.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kRuneError, 1};
}

void appendUtf8(std::string& out, char32_t r) {
  // Values that cannot be encoded are written as U+FFFD, so the output is always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    // A genuine U+FFFD decodes with size 3, so only the size-1 case marks an invalid byte.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows from one byte to three, so some room is reserved beyond the input
  // size.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) i += detail::appendValidRune(out, s, i);
  return out;
}

namespace detail {

size_t appendValidRune(std::string& out, std::string_view s, size_t pos) {
  const auto d = decodeRune(s, pos);
  if (d.rune == kRuneError && d.size == 1) {
    appendUtf8(out, kRuneError);
  } else {
    // A valid rune is copied as its original bytes and not re-encoded.
    out.append(s.substr(pos, d.size));
  }
  return d.size;
}

}  // namespace detail

// Rejects control characters, format and separator characters, surrogates, private use, and the
// characters U+FFFE and U+FFFF. Everything else, including all unlisted code points up to 0xEFFFF,
// counts as printable.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xF0000) return false;  // private use planes
  if (r > 0x10FFFF) return false;
  return true;
}

std::string goQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    // Invalid bytes are escaped one at a time, so "\xff" becomes \xff.
    if (d.rune == kRuneError && d.size == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x80 || (r < 0x100 && r != 0xFFFD)) {
          if (r < 0x80) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else {
            out += "\\u00";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          }
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// The cut counts bytes and not characters.
std::string cutWithEllipsis(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, maxBytes)) + "…";
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Covers U+2000 through U+200A, the spaces of varying widths.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = decodeRune(s, start);
    if (!isSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    auto d = decodeRune(s, p);
    // If the decoded rune does not end exactly at end, the bytes form an invalid sequence. That is
    // not space, so trimming stops there.
    if (p + d.size != end || !isSpace(d.rune)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const auto d = decodeRune(s, i);
    // An invalid byte decodes as U+FFFD, which isSpace rejects, so it stays inside a field.
    if (isSpace(d.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // decodeRune always consumes at least one byte, so the loop ends.
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

std::string_view truncateRunes(std::string_view s, size_t maxRunes) {
  size_t i = 0;
  // Stops after maxRunes runes or at the end of s. A maxRunes of zero gives an empty view.
  for (size_t n = 0; n < maxRunes && i < s.size(); ++n) i += decodeRune(s, i).size;
  return s.substr(0, i);
}

}  // namespace pontis::core
