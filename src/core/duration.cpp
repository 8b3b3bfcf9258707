/*
 * Parses a Go-style duration text into nanoseconds. The text is an optional sign, then one or more
 * number-and-unit terms. Term values are summed in long double, checked against the int64 range
 * after each term, and rounded once at the end.
 */
#include "core/duration.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace pontis::core {

Result<std::chrono::nanoseconds> parseGoDuration(std::string_view orig) {
  const std::string bad = "time: invalid duration " + goQuote(orig);
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", also "-0" or "+0", is the only text accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(bad);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A number needs at least one digit on either side of the dot, so ".5s" and "5.s" pass but "."
    // fails.
    if (!digits) return fail(bad);
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return fail("time: missing unit in duration " + goQuote(orig));
    else
      return fail("time: unknown unit " + goQuote(unit) + " in duration " + goQuote(orig));
    // For "1h2m" the first pass adds 1 × 3600e9 and the second adds 2 × 60e9, giving 3720e9 ns.
    total += v * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return fail(bad);
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(std::llround(total));
  // The sign is applied only here, so the range check above compares the magnitude.
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace pontis::core
