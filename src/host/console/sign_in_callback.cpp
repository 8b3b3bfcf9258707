/*
 * Judges the requests that reach the loopback server during a sign-in. handleCallback filters them
 * by path, method and length, answering 404, 405 or 414, and passes the rest to parseCallbackCode.
 * That function requires exactly one non-empty state equal to the expected one before it looks at
 * an error or a code. A good code gives a 200 HTML page and out.code. Any other failure gives 400,
 * plus out.error only when the state matched, so a request without our state never reaches login's
 * channels.
 */
#include "host/console/sign_in_callback.hpp"

#include "core/encoding.hpp"
#include "crypto/compare.hpp"

namespace pontis::host {
namespace {

const std::string kSignedInPage =
    "<html><body>Signed in. You can close this tab and return to the helper.</body></html>";

// Gives the first value of key, or "" when the key is absent or has no values; later duplicates
// are ignored.
std::string first(const core::QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

net::HttpResponse plain(int status, std::string text) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

}  // namespace

core::Result<std::string> parseCallbackCode(std::string_view target, std::string_view expectedState) {
  if (target.empty() || target.front() != '/') return core::fail("parse callback: not a path");
  if (target.size() > kMaxCallbackTarget) return core::fail("parse callback: too long");
  const size_t q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Anything after '#' is cut before parsing, so "/cb?state=s&code=c#x" yields code "c". A target
  // with no '?' parses as an empty query and so fails the state check.
  const core::QueryValues values = core::parseQuery(query.substr(0, query.find('#')));
  // The state is checked first: without it nothing in the callback counts.
  auto state = values.find("state");
  // The comparison is constant-time, and a repeated state such as "state=a&state=a" counts as a
  // mismatch even when every copy matches.
  if (state == values.end() || state->second.size() != 1 || state->second.front().empty() ||
      !crypto::constantTimeEqual(state->second.front(), expectedState)) {
    return core::fail(kStateMismatch);
  }
  // error is checked before code, so a callback that holds both fails with the error text.
  if (const std::string error = first(values, "error"); !error.empty()) return core::fail("login error: " + error);
  std::string code = first(values, "code");
  if (code.empty()) return core::fail("no code");
  return code;
}

CallbackOutcome handleCallback(const net::HttpRequest& req, std::string_view expectedState, const core::Logger& log) {
  CallbackOutcome out;
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  // The path must be exactly "/cb": "/cb/" or "/cb/x" gets 404, while "/cb?..." passes, because
  // the query is cut off first.
  if (path != "/cb") {
    out.response = plain(404, "404 page not found");
    return out;
  }
  if (req.method != "GET") {
    out.response = plain(405, "method not allowed");
    return out;
  }
  if (target.size() > kMaxCallbackTarget) {
    out.response = plain(414, "login failed");
    return out;
  }
  const size_t q = target.find('?');
  const core::QueryValues values = core::parseQuery(q == std::string_view::npos ? "" : target.substr(q + 1));
  // Only presence flags are logged, never the values of the code or the state.
  log.info("login: loopback callback hit", {{"raw_query", q != std::string_view::npos && q + 1 < target.size()},
                                            {"has_code", !first(values, "code").empty()},
                                            {"has_state", !first(values, "state").empty()}});
  auto code = parseCallbackCode(target, expectedState);
  if (!code) {
    log.warn("login: callback parse failed", {{"err", code.error()}});
    out.response = plain(400, "login failed");
    // A state mismatch is answered with 400 but never reported onward, so it cannot end or abort
    // the waiting login.
    if (!core::is(code.error(), kStateMismatch)) out.error = code.error();
    return out;
  }
  out.response.status = 200;
  out.response.contentType = "text/html; charset=utf-8";
  out.response.body = kSignedInPage;
  out.code = std::move(*code);
  return out;
}

}  // namespace pontis::host
