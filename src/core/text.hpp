// UTF-8 and quoting helpers that behave like Go's, for text from outside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::core {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte (rune is then kRuneError)
};

// Decodes the rune at `pos` (which must be < s.size()) the way Go does.
DecodedRune decodeRune(std::string_view s, size_t pos);
void appendUtf8(std::string& out, char32_t r);
bool validUtf8(std::string_view s);
// Each invalid byte becomes U+FFFD.
std::string toValidUtf8(std::string_view s);

// Whether Go would print the rune as is (letters, marks, numbers, punctuation,
// symbols and the ASCII space). Approximated for the rarer planes.
bool isPrintable(char32_t r);

// Go's %q: a double-quoted text with quotes, backslashes and non-printable
// characters escaped; each invalid byte is written as \xNN.
std::string goQuote(std::string_view s);

// The first `maxBytes` bytes of s, followed by "…" when it was longer.
std::string cutWithEllipsis(std::string_view s, size_t maxBytes);

// Go's unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the Unicode
// White_Space characters above Latin-1.
bool isSpace(char32_t r);

// Trims ASCII and Unicode white space at both ends (Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);

// The runs of s between white space (Go's strings.Fields); an invalid byte is
// never space. The views point into s.
std::vector<std::string_view> fields(std::string_view s);

// The number of code points, each invalid byte counting as one (Go's
// utf8.RuneCountInString).
size_t runeCount(std::string_view s);

// The longest prefix of s with at most maxRunes code points, counted as
// runeCount does; never ends inside a valid character.
std::string_view truncateRunes(std::string_view s, size_t maxRunes);

}  // namespace pontis::core
