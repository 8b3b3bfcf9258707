/*
 * Makes the device's POST calls to the remote-desktop service, each one authenticated by the
 * device token in an X-API-Key header. Every call goes through postWithKey, which caps the size of
 * the answer body. devicePostJson turns any status outside 200 to 299 into an error and, only on
 * success, hands the body to an optional answer callback. Paths are built from the machine and
 * session ids, each escaped as a path segment.
 */
#include "api/device_calls.hpp"

#include <fmt/format.h>

#include "api/relay_client.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace pontis::api {
namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

core::Result<net::HttpReply> postWithKey(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                                         std::string_view deviceToken, const std::string& path,
                                         const std::optional<std::string>& body) {
  // Content-Type is added only when there is a body, so bodiless calls such as seen and reject go
  // out without one.
  net::HttpCall req{.method = "POST", .url = std::string(base) + path, .body = body};
  req.headers.push_back({"X-API-Key", std::string(deviceToken)});
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  return hc.send(ctx, req, {.bodyCap = kAnswerCap, .errorBodyCap = kErrorDetailBytes});
}

std::string devicePath(std::string_view machineId) {
  return "/api/v1/remote-desktop/devices/" + core::pathEscape(machineId);
}

}  // namespace

std::string deviceConnectPath(std::string_view machineId, std::string_view sessionId, std::string_view action) {
  // For machine m1, session s1 and action "accept", this gives
  // /api/v1/remote-desktop/devices/m1/connect/s1/accept; the action is appended without escaping.
  return devicePath(machineId) + "/connect/" + core::pathEscape(sessionId) + "/" + std::string(action);
}

core::Status devicePostJson(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                            std::string_view deviceToken, const std::string& path,
                            const std::optional<std::string>& body,
                            const std::function<core::Status(std::string_view)>& answer) {
  auto reply = postWithKey(ctx, hc, base, deviceToken, path, body);
  if (!reply) return std::unexpected(reply.error());
  // The error holds only the path and the status in its text; the answer body is dropped.
  if (!isSuccess(reply->status)) return core::fail(fmt::format("device post {}: status {}", path, reply->status));
  // A failure in the callback becomes the call's failure, so a 2xx answer with an unreadable body
  // still fails.
  if (answer) return answer(reply->body);
  return core::ok();
}

core::Status deviceSeen(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                        std::string_view deviceToken, std::string_view machineId) {
  auto reply = postWithKey(ctx, hc, base, deviceToken, devicePath(machineId) + "/seen", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (!isSuccess(reply->status)) return core::fail(fmt::format("device seen: status {}", reply->status));
  return core::ok();
}

core::Result<AcceptAnswer> deviceAcceptClaim(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                                             std::string_view deviceToken, std::string_view machineId,
                                             std::string_view sessionId, bool claim) {
  AcceptAnswer out;
  std::optional<std::string> body;
  // Without claim no body is sent; with it, the body holds claim_confirmed set to true.
  if (claim) body = core::json::ObjectWriter().boolean("claim_confirmed", true).text();
  auto st = devicePostJson(ctx, hc, base, deviceToken, deviceConnectPath(machineId, sessionId, "accept"), body,
                           [&](std::string_view text) -> core::Status {
                             // out is filled only when the answer decodes; a decode error returns
                             // through devicePostJson, and out is never handed back.
                             auto v = decodeAnswer<AcceptAnswer>(text);
                             if (!v) return std::unexpected(v.error());
                             out = std::move(*v);
                             return core::ok();
                           });
  if (!st) return std::unexpected(st.error());
  return out;
}

core::Status deviceReject(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                          std::string_view deviceToken, std::string_view machineId, std::string_view sessionId) {
  return devicePostJson(ctx, hc, base, deviceToken, deviceConnectPath(machineId, sessionId, "reject"), std::nullopt);
}

core::Status reportDeviceViewerTicket(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                                      std::string_view deviceToken, std::string_view machineId,
                                      std::string_view sessionId, std::string_view ticket) {
  // The ticket goes in a JSON body under "ticket"; nothing is read from the answer.
  return devicePostJson(ctx, hc, base, deviceToken, deviceConnectPath(machineId, sessionId, "viewer-ticket"),
                        core::json::ObjectWriter().str("ticket", ticket).text());
}

}  // namespace pontis::api
