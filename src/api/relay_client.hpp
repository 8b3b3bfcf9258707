// The host's client of the service API: calls made with the person's sign-in
// token (or an anonymous session token) as a bearer token, and the
// unauthenticated provisioning call. A client is made per use, with the
// time-out its caller needs, and used by one task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "api/service_calls.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace pontis::api {

// Answers of the service are small; a bigger one is refused, not read.
inline constexpr size_t kAnswerCap = 1u << 20;
// Of an error answer only this much is read.
inline constexpr size_t kErrorDetailBytes = 512;

struct ProvisionRequest {
  std::string machineId;
  std::string label;
  std::string deviceId;     // sent only when not empty
  std::string deviceToken;  // the X-Device-Token header, only when not empty
  bool reprovision = false;
};

class RelayClient : public AccountCalls {
 public:
  // `base` is the API base URL, without a trailing path; `token` may be empty.
  RelayClient(std::string base, std::string token, net::HttpClient hc)
      : base_(std::move(base)), token_(std::move(token)), hc_(std::move(hc)) {}

  core::Result<MineResp> mine(const core::Context& ctx) const override;
  core::Result<SupportRequestAnswer> requestSupport(const core::Context& ctx, std::string_view operatorEmail,
                                                    std::string_view problem,
                                                    std::string_view operatorPhone) const override;
  core::Result<StandingPinAnswer> standingPin(const core::Context& ctx, bool refresh) const override;
  core::Result<AccountSummary> accountSummary(const core::Context& ctx) const override;
  core::Status cancel(const core::Context& ctx, std::string_view sessionId) const override;
  core::Status reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                  std::string_view ticket) const override;
  core::Status end(const core::Context& ctx, std::string_view sessionId) const override;
  core::Result<ConsentAnswer> consent(const core::Context& ctx, std::string_view sessionId, bool accept) const override;
  core::Result<AnonSupportRequestAnswer> requestSupportAnon(const core::Context& ctx, std::string_view operatorEmail,
                                                            std::string_view operatorPhone, std::string_view problem,
                                                            std::string_view label) const override;
  core::Result<AnonStatusResp> anonStatus(const core::Context& ctx, std::string_view id) const override;
  core::Status anonCancel(const core::Context& ctx, std::string_view id) const override;
  core::Status anonEnd(const core::Context& ctx, std::string_view id) const override;
  core::Status anonReportViewerTicket(const core::Context& ctx, std::string_view id,
                                      std::string_view ticket) const override;
  core::Result<DeviceRegistrationAnswer> registerDeviceWithProof(const core::Context& ctx, std::string_view machineId,
                                                                 std::string_view label,
                                                                 std::string_view deviceToken) const override;
  core::Status unregisterDevice(const core::Context& ctx, std::string_view deviceId) const override;

  // Without an Authorization header; the device token, when held, goes in X-Device-Token.
  core::Result<ProvisionResponse> provision(const core::Context& ctx, const ProvisionRequest& req) const;

  // One call: the body (JSON text) when given, the bearer header when asked,
  // Content-Type application/json always, then the extra headers. A 2xx answer
  // is handed to `answer` (when given); any other status is an ApiError.
  core::Status doAuthHdr(const core::Context& ctx, std::string_view method, const std::string& path,
                         const std::optional<std::string>& body,
                         const std::function<core::Status(std::string_view)>& answer, bool bearer,
                         const std::vector<net::HttpHeader>& extraHeaders = {}) const;

 private:
  std::string base_;
  std::string token_;
  net::HttpClient hc_;

  template <typename T>
  core::Result<T> call(const core::Context& ctx, std::string_view method, const std::string& path,
                       const std::optional<std::string>& body) const;
};

}  // namespace pontis::api
