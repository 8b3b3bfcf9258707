// The loopback callback of a sign-in: what the browser is sent back to. Only
// a GET of "/cb" whose one state value matches ours can end the sign-in, so
// a web page that guesses the port can neither finish nor abort it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "net/loopback_server.hpp"

namespace pontis::host {

// A callback whose state is missing, repeated or not ours.
inline constexpr core::Sentinel kStateMismatch{"state mismatch"};
// Longer request targets are refused unread.
inline constexpr size_t kMaxCallbackTarget = 4096;

// The code of a callback URL (path and query): "login error: …" for an error
// with the right state, kStateMismatch, "no code", or a parse error.
core::Result<std::string> parseCallbackCode(std::string_view target, std::string_view expectedState);

struct CallbackOutcome {
  net::HttpResponse response;
  // Set only for a callback with the right state: it ends the sign-in.
  std::optional<std::string> code;
  std::optional<core::Error> error;
};

CallbackOutcome handleCallback(const net::HttpRequest& req, std::string_view expectedState, const core::Logger& log);

}  // namespace pontis::host
