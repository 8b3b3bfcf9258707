// The error of a service call answered with a status outside 2xx, and the
// helpers callers use to look into it.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace pontis::api {

struct ApiError : core::ErrorDetail {
  int status = 0;
  std::string code;    // the answer's "error" member; empty when it had none
  std::string detail;  // the first 512 bytes of the answer body
};

// An error reading "<status>: <code>" that carries the ApiError.
core::Error apiError(int status, std::string code, std::string detail);

// The ApiError's status, or 0 when err is not (and wraps no) ApiError.
int statusOf(const core::Error& err);
// The ApiError's code, or empty.
std::string codeOf(const core::Error& err);
// Whether the service answered 401: the token is no longer valid.
bool isAuthError(const core::Error& err);

}  // namespace pontis::api
