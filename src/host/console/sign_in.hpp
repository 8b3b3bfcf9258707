// Sign-in through the person's browser: the sign-in page is opened with a
// loopback redirect to a small server on 127.0.0.1, the one-time code that
// comes back is exchanged for a login token and that for the service token.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "device/token_store.hpp"
#include "host/console/request_ui.hpp"
#include "net/http_client.hpp"

namespace pontis::host {

using namespace std::chrono_literals;

inline constexpr core::Sentinel kSignInCancelled{"sign-in cancelled"};

struct LoginResult {
  std::string token;
  std::string email;
};

using BrowserOpener = std::function<core::Status(const std::string& url)>;
using LoginFn = std::function<core::Result<LoginResult>(const core::Context& ctx, const core::Logger& log,
                                                        const BrowserOpener& open, const config::Config& cfg)>;

struct SignInTimings {
  core::Duration callbackWait = 180s;
  core::Duration exchangeLimit = 30s;
};

// How a sign-in runs: the login (replaceable) and what it trusts.
struct SignIn {
  LoginFn login;            // empty: the browser login below
  std::string extraCaFile;  // for the exchange and single sign-on
  SignInTimings timings;
  std::string pageDir;  // where the browser's local page goes; empty: signInPageDir()
};

// The browser login: listen on 127.0.0.1:<LoopbackPort>, open the sign-in page
// through a local page (`open` gets its file:// address, never the state),
// wait for the callback, exchange the code.
core::Result<LoginResult> login(const core::Context& ctx, const core::Logger& log, const BrowserOpener& open,
                                const config::Config& cfg, const SignIn& how = {});

// One deadline (`limit`) for both the code exchange and the single sign-on.
core::Result<LoginResult> exchangeAndSso(const core::Context& ctx, const net::HttpClient& hc, const core::Logger& log,
                                         const std::string& loginUrl, const std::string& serverUrl,
                                         core::Duration limit, const std::string& code);

// The stored token, or a new one from a sign-in that the UI's cancel ends.
core::Result<std::string> ensureToken(const core::Context& ctx, const core::Logger& log, RequestUi& ui,
                                      device::TokenStore& store, const config::Config& cfg, const SignIn& how = {});

// "Sign-in cancelled", or "Sign-in failed: " and the error.
std::string signInFailure(const core::Error& err);

}  // namespace pontis::host
