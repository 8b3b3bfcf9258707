/*
 * Implements the bearer-token client of the service. Every request goes through doAuthHdr, which
 * joins base_ and a path, adds the headers, sends through the HttpClient with size caps, and turns
 * any non-2xx status into an apiError built from the body's "error" member. call<T> wraps
 * doAuthHdr with the bearer header on and decodes a 2xx body with decodeAnswer<T>. The session
 * endpoints build their paths with sessionPath, and the one call that must go without
 * Authorization (provision) drives doAuthHdr directly. JSON bodies are built with
 * json::ObjectWriter.
 */
#include "api/relay_client.hpp"

#include "api/api_error.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "net/url.hpp"

namespace pontis::api {
namespace {

namespace json = core::json;

// The cancel and end calls send the body "{}" instead of no body, so the application/json
// Content-Type that doAuthHdr always adds matches the body.
const std::string kEmptyObject = "{}";

// Only the id is escaped. For collection "sessions", id "abc" and action "end", the path is
// "/api/v1/relay/sessions/abc/end". The collection and action are passed in as fixed literals and
// go into the path as they are.
std::string sessionPath(std::string_view collection, std::string_view id, std::string_view action) {
  return "/api/v1/relay/" + std::string(collection) + "/" + core::pathEscape(id) + "/" + std::string(action);
}

// This builds the one-member body {"ticket": ...} that both viewer-ticket calls send.
std::string ticketBody(std::string_view ticket) { return json::ObjectWriter().str("ticket", ticket).text(); }

}  // namespace

core::Status RelayClient::doAuthHdr(const core::Context& ctx, std::string_view method, const std::string& path,
                                    const std::optional<std::string>& body,
                                    const std::function<core::Status(std::string_view)>& answer, bool bearer,
                                    const std::vector<net::HttpHeader>& extraHeaders) const {
  // The URL is plain concatenation and every path starts with "/", so a base_ ending in "/" would
  // produce "//" in the URL.
  net::HttpCall req{.method = std::string(method), .url = base_ + path, .body = body};
  if (bearer) req.headers.push_back({"Authorization", "Bearer " + token_});
  // Content-Type is added even to a GET or DELETE that has no body.
  req.headers.push_back({"Content-Type", "application/json"});
  // The extra headers come after the fixed ones, so a caller's header is appended, not replacing
  // one of those.
  for (const auto& h : extraHeaders) req.headers.push_back(h);
  // The success body is read up to kAnswerCap and an error body only up to kErrorDetailBytes, so
  // apiError never sees more than 512 bytes of detail.
  auto reply = hc_.send(ctx, req, {.bodyCap = kAnswerCap, .errorBodyCap = kErrorDetailBytes});
  // A transport failure (no reply at all) is passed on unchanged and never reaches the status
  // check.
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 200 && reply->status <= 299) {
    // The callback's status becomes the call's result, so a 2xx answer that fails to decode still
    // fails the call.
    if (answer) return answer(reply->body);
    return core::ok();
  }
  // For a 404 answer with the body {"error":"not_found"}, this returns apiError(404, "not_found",
  // body). For a non-JSON body the code passed is "".
  return std::unexpected(apiError(reply->status, errorCodeOf(reply->body), reply->body));
}

template <typename T>
core::Result<T> RelayClient::call(const core::Context& ctx, std::string_view method, const std::string& path,
                                  const std::optional<std::string>& body) const {
  // Returning out is reached only when doAuthHdr succeeded with an answer callback, which means
  // the callback ran and replaced out; the value-initialised default is never handed back on
  // success.
  T out{};
  auto st = doAuthHdr(
      ctx, method, path, body,
      [&](std::string_view text) -> core::Status {
        auto v = decodeAnswer<T>(text);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return core::ok();
      },
      true);
  if (!st) return std::unexpected(st.error());
  return out;
}

core::Result<MineResp> RelayClient::mine(const core::Context& ctx) const {
  return call<MineResp>(ctx, "GET", "/api/v1/relay/sessions/mine", std::nullopt);
}

core::Result<SupportRequestAnswer> RelayClient::requestSupport(const core::Context& ctx, std::string_view operatorEmail,
                                                               std::string_view problem,
                                                               std::string_view operatorPhone) const {
  const std::string body = json::ObjectWriter()
                               .str("operator_email", operatorEmail)
                               .str("operator_phone", operatorPhone)
                               .str("problem", problem)
                               .text();
  return call<SupportRequestAnswer>(ctx, "POST", "/api/v1/relay/sessions", body);
}

// refresh only adds the query string ?refresh=1 to the same endpoint; neither form sends a body.
core::Result<StandingPinAnswer> RelayClient::standingPin(const core::Context& ctx, bool refresh) const {
  return call<StandingPinAnswer>(
      ctx, "POST", refresh ? "/api/v1/relay/support-pin?refresh=1" : "/api/v1/relay/support-pin", std::nullopt);
}

core::Result<AccountSummary> RelayClient::accountSummary(const core::Context& ctx) const {
  return call<AccountSummary>(ctx, "GET", "/api/v1/account/summary", std::nullopt);
}

core::Status RelayClient::cancel(const core::Context& ctx, std::string_view sessionId) const {
  return doAuthHdr(ctx, "POST", sessionPath("sessions", sessionId, "cancel"), kEmptyObject, {}, true);
}

core::Status RelayClient::reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                             std::string_view ticket) const {
  return doAuthHdr(ctx, "POST", sessionPath("sessions", sessionId, "viewer-ticket"), ticketBody(ticket), {}, true);
}

core::Status RelayClient::end(const core::Context& ctx, std::string_view sessionId) const {
  return doAuthHdr(ctx, "POST", sessionPath("sessions", sessionId, "end"), kEmptyObject, {}, true);
}

core::Result<ConsentAnswer> RelayClient::consent(const core::Context& ctx, std::string_view sessionId,
                                                 bool accept) const {
  // The body is {"accept":true} or {"accept":false}, and the answer is decoded as a ConsentAnswer
  // in both cases.
  return call<ConsentAnswer>(ctx, "POST", sessionPath("sessions", sessionId, "consent"),
                             json::ObjectWriter().boolean("accept", accept).text());
}

core::Result<AnonSupportRequestAnswer> RelayClient::requestSupportAnon(const core::Context& ctx,
                                                                       std::string_view operatorEmail,
                                                                       std::string_view operatorPhone,
                                                                       std::string_view problem,
                                                                       std::string_view label) const {
  const std::string body = json::ObjectWriter()
                               .str("label", label)
                               .str("operator_email", operatorEmail)
                               .str("operator_phone", operatorPhone)
                               .str("problem", problem)
                               .text();
  return call<AnonSupportRequestAnswer>(ctx, "POST", "/api/v1/relay/anon-sessions", body);
}

core::Result<AnonStatusResp> RelayClient::anonStatus(const core::Context& ctx, std::string_view id) const {
  // The status path has no action segment, so it is built here instead of through sessionPath; the
  // id is still escaped.
  return call<AnonStatusResp>(ctx, "GET", "/api/v1/relay/anon-sessions/" + core::pathEscape(id), std::nullopt);
}

core::Status RelayClient::anonCancel(const core::Context& ctx, std::string_view id) const {
  return doAuthHdr(ctx, "POST", sessionPath("anon-sessions", id, "cancel"), kEmptyObject, {}, true);
}

core::Status RelayClient::anonEnd(const core::Context& ctx, std::string_view id) const {
  return doAuthHdr(ctx, "POST", sessionPath("anon-sessions", id, "end"), kEmptyObject, {}, true);
}

core::Status RelayClient::anonReportViewerTicket(const core::Context& ctx, std::string_view id,
                                                 std::string_view ticket) const {
  return doAuthHdr(ctx, "POST", sessionPath("anon-sessions", id, "viewer-ticket"), ticketBody(ticket), {}, true);
}

core::Result<DeviceRegistrationAnswer> RelayClient::registerDeviceWithProof(const core::Context& ctx,
                                                                            std::string_view machineId,
                                                                            std::string_view label,
                                                                            std::string_view deviceToken) const {
  const std::string body =
      json::ObjectWriter().strOpt("device_token", deviceToken).str("label", label).str("machine_id", machineId).text();
  return call<DeviceRegistrationAnswer>(ctx, "POST", "/api/v1/remote-desktop/devices", body);
}

core::Status RelayClient::unregisterDevice(const core::Context& ctx, std::string_view deviceId) const {
  // The DELETE sends no body and decodes no answer; any 2xx status counts as success.
  return doAuthHdr(ctx, "DELETE", "/api/v1/remote-desktop/devices/" + core::pathEscape(deviceId), std::nullopt, {},
                   true);
}

// This repeats call<T>'s decode by hand, because call<T> always sends the bearer header and cannot
// pass extra headers.
core::Result<ProvisionResponse> RelayClient::provision(const core::Context& ctx, const ProvisionRequest& req) const {
  const std::string body = json::ObjectWriter()
                               .strOpt("device_id", req.deviceId)
                               .str("label", req.label)
                               .str("machine_id", req.machineId)
                               .boolOpt("reprovision", req.reprovision)
                               .text();
  std::vector<net::HttpHeader> extra;
  // An empty deviceToken sends no X-Device-Token header, rather than an empty one.
  if (!req.deviceToken.empty()) extra.push_back({"X-Device-Token", req.deviceToken});
  ProvisionResponse out;
  auto st = doAuthHdr(
      ctx, "POST", "/api/v1/remote-desktop/devices/provision", body,
      [&](std::string_view text) -> core::Status {
        auto v = decodeAnswer<ProvisionResponse>(text);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return core::ok();
      },
      false, extra);
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace pontis::api
