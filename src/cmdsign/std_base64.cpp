/*
 * Decodes padded standard base64 one four-symbol quantum at a time through a reverse lookup table.
 * Line breaks are skipped, and padding must end the input. Each error carries the offset of the
 * offending byte.
 */
#include "cmdsign/std_base64.hpp"

#include <array>
#include <cstdint>

namespace pontis::cmdsign {
namespace {

constexpr std::array<int8_t, 256> kReverse = [] {
  std::array<int8_t, 256> rev{};
  rev.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) rev[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return rev;
}();

core::Error corrupt(size_t at) { return core::Error("illegal base64 data at input byte " + std::to_string(at)); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

core::Result<std::string> decodeStdBase64(std::string_view src) {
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
    bool padded = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        // A truncated quantum is reported at si minus the symbols read, so "QUJ" fails at byte 0.
        return core::fail(corrupt(si - static_cast<size_t>(have)));
      }
      const char in = src[si++];
      if (const int8_t v = kReverse[static_cast<uint8_t>(in)]; v >= 0) {
        // Symbols fill a 24-bit word from the top, six bits each.
        quantum |= static_cast<uint32_t>(v) << (18 - 6 * have);
        ++have;
        continue;
      }
      if (isLineBreak(in)) continue;
      // "=" is legal only after at least two symbols of a quantum; any other byte outside the
      // alphabet fails at its own offset.
      if (in != '=' || have < 2) return core::fail(corrupt(si - 1));
      if (have == 2) {  // a second "=" must follow
        skipLineBreaks();
        if (si == src.size()) return core::fail(corrupt(src.size()));
        if (src[si] != '=') return core::fail(corrupt(si - 1));
        ++si;
      }
      skipLineBreaks();
      if (si < src.size()) return core::fail(corrupt(si));
      padded = true;
      break;
    }
    // A quantum yields one byte fewer than its symbol count: four symbols give three bytes, a
    // quantum padded after three gives two, and one padded after two gives one.
    const int bytes = have - 1;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((quantum >> (16 - 8 * k)) & 0xFF));
    if (padded) break;
  }
  return out;
}

}  // namespace pontis::cmdsign
