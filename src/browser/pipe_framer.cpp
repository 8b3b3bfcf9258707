/*
 * Splits a byte stream into NUL-ended messages. An unfinished tail waits in partial_ across calls
 * until its NUL arrives.
 */
#include "browser/pipe_framer.hpp"

#include <cstring>

namespace pontis::browser {

bool PipeFramer::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (over_) return false;
  while (!bytes.empty()) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    const size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes.data()) : bytes.size();
    // The limit counts message bytes without the NUL. Once it is passed, the buffer is freed and
    // over_ stays set.
    if (partial_.size() + take > max_) {
      over_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
      return false;
    }
    if (!nul) {
      partial_.append(bytes);
      return true;
    }
    // Without a pending tail, the message is copied straight from the input.
    if (partial_.empty()) {
      out.emplace_back(bytes.substr(0, take));
    } else {
      partial_.append(bytes.substr(0, take));
      out.push_back(std::move(partial_));
      partial_.clear();
    }
    bytes.remove_prefix(take + 1);
  }
  return true;
}

}  // namespace pontis::browser
