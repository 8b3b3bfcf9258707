// Errors as values: a message, an optional wrapped cause and an optional sentinel identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pontis::core {

// A fixed error value recognised by identity (compare addresses), also when wrapped.
struct Sentinel {
  std::string_view text;
};

// Typed facts an error carries for callers that inspect it (an HTTP status and
// its error code, …); found through wrapping with `as`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  explicit Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}

  // "prefix: cause"; the cause stays reachable for `is`.
  static Error wrap(std::string prefix, Error cause);

  // The full text, as the error prints.
  std::string message() const;
  const Error* cause() const { return cause_.get(); }
  const Sentinel* sentinel() const { return sentinel_; }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The same error carrying `detail`.
  Error withDetail(std::shared_ptr<const ErrorDetail> detail) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
};

// True when err or anything it wraps is the sentinel.
bool is(const Error& err, const Sentinel& sentinel);

// The first detail of type T in err or anything it wraps; null when none.
template <typename T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected(Error(s)); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string prefix, Error cause) {
  return std::unexpected(Error::wrap(std::move(prefix), std::move(cause)));
}
inline Status ok() { return {}; }

}  // namespace pontis::core
