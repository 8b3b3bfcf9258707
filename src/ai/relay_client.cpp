/*
 * Carries the assistant's requests to the relay over HTTP. Each public method builds a JSON body
 * or a query, sends it through call with the current bearer token, and reads a member from the
 * first JSON value of the 2xx answer. The token sits behind a mutex because renew can replace it
 * while other calls read it. Error answers are cut to 512 bytes and have that token scrubbed out
 * before they become error texts.
 */
#include "ai/relay_client.hpp"

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/raw_json.hpp"

namespace pontis::ai {
namespace {

// An answer that echoes our credential must not carry it into an error text.
std::string withoutSecret(std::string text, const std::string& secret) {
  if (secret.size() < 8) return text;  // too short to be a real credential; would mangle the text
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[token]");
    // Skipping the seven characters of "[token]" resumes the search after the replacement, so a
    // secret that contains that text is not found again inside it.
    at += 7;
  }
  return text;
}

core::Result<std::string> stringMember(std::string_view body, const char* key) {
  auto first = core::firstValue(body);
  if (!first) return std::unexpected(first.error());
  auto rec =
      core::json::decode<std::string>(*first, [key](core::json::ObjectReader& r, std::string& s) { r.str(key, s); });
  if (!rec) return std::unexpected(rec.error());
  return *rec;
}

}  // namespace

HttpRelay::HttpRelay(std::string base, std::string token, std::string sessionId, HttpRelayOptions opts)
    : base_(std::move(base)),
      sessionId_(std::move(sessionId)),
      opts_(std::move(opts)),
      http_(net::HttpClientOptions{.timeout = opts_.timeout, .extraCaFile = opts_.extraCaFile}),
      token_(std::move(token)) {}

std::string HttpRelay::token() const {
  std::lock_guard lock(tokenMu_);
  return token_;
}

core::Result<std::string> HttpRelay::call(const core::Context& ctx, const char* method, const std::string& path,
                                          std::optional<std::string> body, size_t bodyCap) const {
  // The token is read once, so this request's header and the scrubbing of its error text use the
  // same value even if a renewal runs meanwhile.
  const std::string tok = token();
  net::HttpCall req;
  req.method = method;
  req.url = base_ + path;
  req.headers.push_back({"Authorization", "Bearer " + tok});
  if (body) req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  net::HttpCallOptions co;
  co.bodyCap = bodyCap;
  co.errorBodyCap = kRelayErrorBodyBytes;
  if (opts_.wireProbe) opts_.wireProbe(path, true);
  auto reply = http_.send(ctx, req, co);
  if (opts_.wireProbe) opts_.wireProbe(path, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 300) {
    std::string head = reply->body.substr(0, kRelayErrorBodyBytes);
    return core::fail(fmt::format("relay {}: {} {}", path, reply->status, withoutSecret(std::move(head), tok)));
  }
  return std::move(reply->body);
}

core::Status HttpRelay::renew(const core::Context& ctx) {
  auto body = call(ctx, "POST", kRenewPath, std::string("{}"), opts_.smallBodyCap);
  if (!body) return std::unexpected(body.error());
  auto tok = stringMember(*body, "token");
  if (!tok) return std::unexpected(tok.error());
  // An empty token in the answer keeps the current one, and the renewal still reports success.
  if (!tok->empty()) {
    std::lock_guard lock(tokenMu_);
    token_ = std::move(*tok);
  }
  return core::ok();
}

core::Status HttpRelay::setStatus(const core::Context& ctx, const std::string& sessionId, const std::string& status) {
  std::string body = core::json::ObjectWriter().str("session_id", sessionId).str("status", status).text();
  auto r = call(ctx, "POST", kStatusPath, std::move(body), opts_.smallBodyCap);
  if (!r) return std::unexpected(r.error());
  return core::ok();
}

core::Result<RelayResponse> HttpRelay::step(const core::Context& ctx, const RelayRequest& req) {
  auto body = call(ctx, "POST", kStepPath, encodeRelayRequest(req), opts_.stepBodyCap);
  if (!body) return std::unexpected(body.error());
  return decodeRelayResponse(*body);
}

core::Result<std::string> HttpRelay::takeControl(const core::Context& ctx, const std::string& sessionId) {
  // The id goes in escaped: an "&" or "#" in it must not change the request.
  const std::string path = std::string(kControlPath) + "?session_id=" + core::queryEscape(sessionId);
  auto body = call(ctx, "GET", path, std::nullopt, opts_.smallBodyCap);
  if (!body) return std::unexpected(body.error());
  // Whatever the action member holds is returned as it is; the caller decides which texts count as
  // an instruction.
  return stringMember(*body, "action");
}

}  // namespace pontis::ai
