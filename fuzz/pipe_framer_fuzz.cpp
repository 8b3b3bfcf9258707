// The NUL framing of the debugging pipe: any chunking of any bytes gives the
// messages a plain split gives, and nothing grows past the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/pipe_framer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] % 64 + 1;
  const size_t step = data[1] % 17 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  pontis::browser::PipeFramer framer(limit);
  std::vector<std::string> got;
  bool fine = true;
  for (size_t off = 0; off < bytes.size() && fine; off += step) fine = framer.feed(bytes.substr(off, step), got);

  std::vector<std::string> want;
  bool over = false;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i - start > limit) {
      over = true;
      break;
    }
    if (i == bytes.size()) break;
    if (bytes[i] == '\0') {
      want.emplace_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  if (over != !fine || got != want) __builtin_trap();
  for (const auto& m : got) {
    if (m.size() > limit || m.find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}
