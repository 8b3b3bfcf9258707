/*
 * Base64 in three forms, the standard or URL alphabet, with or without "=" padding. Encoding packs
 * each three input bytes into 24 bits and emits four 6-bit symbols, and padding fills a short
 * final group. Decoding reverses this one quantum of four symbols at a time, through a 256-entry
 * lookup table per alphabet that is built at compile time.
 */
#include "crypto/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pontis::crypto {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ReverseTable = std::array<int8_t, 256>;

constexpr ReverseTable reverseOf(std::string_view alphabet) {
  // Every byte outside the alphabet maps to -1, which the decoder treats as not a symbol.
  ReverseTable rev{};
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return rev;
}

constexpr ReverseTable kStdReverse = reverseOf(kStdAlphabet);
constexpr ReverseTable kUrlReverse = reverseOf(kUrlAlphabet);

bool padded(Base64Form form) { return form == Base64Form::kStd; }

core::Error corrupt(size_t at) { return core::Error("illegal base64 data at input byte " + std::to_string(at)); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(std::string_view data, Base64Form form) {
  const std::string_view alpha = form == Base64Form::kRawUrl ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto byteAt = [&](size_t i) { return i < data.size() ? static_cast<uint32_t>(static_cast<uint8_t>(data[i])) : 0u; };
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t v = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    // A final group of n bytes yields n+1 symbols. For example, "M" gives v = 0x4D0000 and two
    // symbols, "TQ", then "==" in the padded form.
    const size_t symbols = std::min<size_t>(data.size() - i, 3) + 1;
    for (size_t k = 0; k < 4; ++k) {
      if (k < symbols) {
        out.push_back(alpha[(v >> (18 - 6 * k)) & 63]);
      } else if (padded(form)) {
        out.push_back('=');
      }
    }
  }
  return out;
}

core::Result<std::string> base64Decode(std::string_view src, Base64Form form) {
  const ReverseTable& reverse = form == Base64Form::kRawUrl ? kUrlReverse : kStdReverse;
  const bool withPadding = padded(form);
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  auto skipLineBreaks = [&] {
    while (si < src.size() && isLineBreak(src[si])) ++si;
  };
  // One quantum of four symbols at a time; padding ends the input.
  while (si < src.size()) {
    uint32_t quantum = 0;
    int have = 0;
    bool ended = false;
    // Line breaks are skipped both here and around padding, so symbols can be split across lines.
    while (have < 4) {
      if (si == src.size()) {
        // The input ended on a quantum boundary; a whole trailing quantum has already been
        // emitted.
        if (have == 0) return out;
        // A single leftover symbol cannot hold a byte. In the padded form, any short final quantum
        // must end in "=". The error points back by the number of symbols gathered.
        if (have == 1 || withPadding) return core::fail(corrupt(si - static_cast<size_t>(have)));
        ended = true;
        break;
      }
      const char in = src[si++];
      if (const int8_t v = reverse[static_cast<uint8_t>(in)]; v >= 0) {
        quantum |= static_cast<uint32_t>(v) << (18 - 6 * have);
        ++have;
        continue;
      }
      if (isLineBreak(in)) continue;
      // "=" is accepted only in the padded form and only after two or three symbols. "TQ==" ends
      // with two symbols and yields one byte.
      if (!withPadding || in != '=' || have < 2) return core::fail(corrupt(si - 1));
      if (have == 2) {  // a second "=" must follow
        skipLineBreaks();
        if (si == src.size()) return core::fail(corrupt(src.size()));
        if (src[si] != '=') return core::fail(corrupt(si - 1));
        ++si;
      }
      skipLineBreaks();
      // Nothing but line breaks may follow the padding.
      if (si < src.size()) return core::fail(corrupt(si));
      ended = true;
      break;
    }
    // Two symbols give one byte and three give two; unused low bits are dropped unchecked.
    const int bytes = have - 1;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((quantum >> (16 - 8 * k)) & 0xFF));
    if (ended) break;
  }
  return out;
}

}  // namespace pontis::crypto
