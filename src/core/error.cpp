/*
 * Builds error chains: wrap links a cause, message joins the texts with ": " down the chain, and
 * is walks the same chain comparing sentinel addresses.
 */
#include "core/error.hpp"

namespace pontis::core {

Error Error::wrap(std::string prefix, Error cause) {
  Error e(std::move(prefix));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Error e = *this;
  e.detail_ = std::move(detail);
  return e;
}

std::string Error::message() const {
  if (!cause_) return text_;
  return text_ + ": " + cause_->message();
}

bool is(const Error& err, const Sentinel& sentinel) {
  // The match is by identity, not text, so an Error built from a plain string with the same words
  // never matches.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace pontis::core
