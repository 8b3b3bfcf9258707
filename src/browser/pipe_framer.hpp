// NUL-terminated message framing of the browser's debugging pipe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::browser {

class PipeFramer {
 public:
  explicit PipeFramer(size_t maxMessage) : max_(maxMessage) {}

  // Adds bytes read from the pipe and appends every message they complete to
  // `out`. Answers false once a message grew past the limit; the framer is
  // then spent and takes nothing more.
  bool feed(std::string_view bytes, std::vector<std::string>& out);

  // Bytes of a message not yet ended by its NUL (dropped at end of stream).
  size_t pending() const { return partial_.size(); }
  bool overLimit() const { return over_; }

 private:
  size_t max_;
  std::string partial_;
  bool over_ = false;
};

}  // namespace pontis::browser
