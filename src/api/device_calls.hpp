// Calls made with the device token as the API key (X-API-Key): the heartbeat
// and the answers to connect requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace pontis::api {

// POSTs base + path with the device key; Content-Type only with a body. A 2xx
// answer goes to `answer` when given; any other status fails with
// "device post <path>: status <code>".
core::Status devicePostJson(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                            std::string_view deviceToken, const std::string& path,
                            const std::optional<std::string>& body,
                            const std::function<core::Status(std::string_view)>& answer = {});

// The heartbeat; "device seen: status <code>" on a non-2xx answer.
core::Status deviceSeen(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                        std::string_view deviceToken, std::string_view machineId);

// Accepts a connect request; with `claim` the body {"claim_confirmed":true}, else none.
core::Result<AcceptAnswer> deviceAcceptClaim(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                                             std::string_view deviceToken, std::string_view machineId,
                                             std::string_view sessionId, bool claim);

core::Status deviceReject(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                          std::string_view deviceToken, std::string_view machineId, std::string_view sessionId);

core::Status reportDeviceViewerTicket(const core::Context& ctx, const net::HttpClient& hc, std::string_view base,
                                      std::string_view deviceToken, std::string_view machineId,
                                      std::string_view sessionId, std::string_view ticket);

// "/api/v1/remote-desktop/devices/<machine id>/connect/<session id>/<action>", both ids escaped.
std::string deviceConnectPath(std::string_view machineId, std::string_view sessionId, std::string_view action);

}  // namespace pontis::api
