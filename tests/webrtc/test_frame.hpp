// Frames a scripted peer can check: the 8-byte frame header, the send time
// (Unix ns, big-endian), a CRC-32 of what follows, then filler.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace pontis::testing {

// Computes a table-driven reflected CRC-32, with the table built once on the first call. For an
// empty input, c stays 0xFFFFFFFF and the final XOR returns 0.
inline uint32_t crc32(const unsigned char* p, size_t n) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline std::string makeTestFrame(uint32_t seq, size_t len) {
  // 20 bytes is the smallest frame: the 8-byte header, 8 bytes of send time and 4 bytes of CRC.
  // Bytes 6 and 7 of the header stay zero.
  if (len < 20) len = 20;
  std::string f(len, '\0');
  auto* b = reinterpret_cast<unsigned char*>(f.data());
  b[0] = 0x54;
  b[1] = 0x01;
  for (int i = 0; i < 4; i++) b[2 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t(seq) * 0x100000001B3ull) ^ len;
  // The xorshift filler is seeded from seq and len only, so equal arguments give equal filler.
  for (size_t i = 20; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<unsigned char>(x);
  }
  // The CRC covers only the filler, which lets the send time be written after it.
  const uint32_t crc = crc32(b + 20, len - 20);
  for (int i = 0; i < 4; i++) b[16 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < 8; i++) b[8 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
  return f;
}

}  // namespace pontis::testing
