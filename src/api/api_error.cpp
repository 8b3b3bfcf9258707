/*
 * Builds service errors that carry their status, code and body as an ApiError detail, and reads
 * those back. statusOf and codeOf give 0 or empty for an error without that detail, so isAuthError
 * is false for such errors.
 */
#include "api/api_error.hpp"

#include <fmt/format.h>

namespace pontis::api {

core::Error apiError(int status, std::string code, std::string detail) {
  auto d = std::make_shared<ApiError>();
  d->status = status;
  d->code = std::move(code);
  d->detail = std::move(detail);
  return core::Error(fmt::format("{}: {}", status, d->code)).withDetail(std::move(d));
}

int statusOf(const core::Error& err) {
  const auto* d = core::as<ApiError>(err);
  return d != nullptr ? d->status : 0;
}

std::string codeOf(const core::Error& err) {
  const auto* d = core::as<ApiError>(err);
  return d != nullptr ? d->code : std::string();
}

bool isAuthError(const core::Error& err) { return statusOf(err) == 401; }

}  // namespace pontis::api
