// A JSON scanner that behaves like Go's encoding/json: it validates, splits and
// walks JSON text without decoding numbers, so their literal text survives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pontis::core {

// The elements of a JSON array as the raw bytes of each value (no surrounding
// white space). Fails on invalid JSON or on a value that is not an array.
Result<std::vector<std::string_view>> splitArray(std::string_view text);

// The raw bytes of one member of a JSON object: an exact key match (the last
// one, as Go decodes duplicates), else the first that matches ignoring ASCII
// case; nothing when absent or when text is not a valid object.
std::optional<std::string_view> objectMember(std::string_view text, std::string_view key);

// Whether text is exactly one valid JSON value (white space around allowed).
Status validate(std::string_view text);

// The exact bytes of the first JSON value in text, read the way Go's
// json.Decoder reads one value: leading white space is skipped and whatever
// follows the value is ignored. Errors read as the decoder's: "EOF" when there
// is no value at all, "unexpected EOF" when the text ends inside one.
Result<std::string_view> firstValue(std::string_view text);

// A valid JSON string literal (quotes included) decoded as Go decodes it:
// escapes resolved; each invalid UTF-8 byte and each unpaired surrogate escape
// becomes U+FFFD, so the result is always valid UTF-8.
std::string decodeString(std::string_view literal);

// Walks text already known to be valid JSON (validate or firstValue passed)
// one token at a time. White space, commas and colons are skipped; an object's
// keys come as string tokens, each before its value.
class TokenReader {
 public:
  enum class Kind { kEnd, kBeginObject, kEndObject, kBeginArray, kEndArray, kString, kNumber, kTrue, kFalse, kNull };
  struct Token {
    Kind kind;
    std::string_view raw;  // the token's exact bytes
  };

  explicit TokenReader(std::string_view validJson) : text_(validJson) {}
  Token next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace pontis::core
