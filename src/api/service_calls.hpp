// What the host's logic asks of the service, as interfaces: the calls made
// with the device key, the calls made with a bearer token (the person's, or an
// anonymous request's), and the one place clients are made — each with the
// time-out its caller needs. The HTTP clients implement them; tests give a fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "api/viewer_reporter.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::api {

class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;
  // The heartbeat.
  virtual core::Status seen(const core::Context& ctx, std::string_view machineId) const = 0;
  virtual core::Result<AcceptAnswer> accept(const core::Context& ctx, std::string_view machineId,
                                            std::string_view sessionId, bool claim) const = 0;
  virtual core::Status reject(const core::Context& ctx, std::string_view machineId,
                              std::string_view sessionId) const = 0;
  virtual core::Status reportViewerTicket(const core::Context& ctx, std::string_view machineId,
                                          std::string_view sessionId, std::string_view ticket) const = 0;
};

class AccountCalls : public ViewerReporter {
 public:
  virtual core::Result<MineResp> mine(const core::Context& ctx) const = 0;
  virtual core::Result<SupportRequestAnswer> requestSupport(const core::Context& ctx, std::string_view operatorEmail,
                                                            std::string_view problem,
                                                            std::string_view operatorPhone) const = 0;
  virtual core::Result<StandingPinAnswer> standingPin(const core::Context& ctx, bool refresh) const = 0;
  virtual core::Result<AccountSummary> accountSummary(const core::Context& ctx) const = 0;
  virtual core::Status cancel(const core::Context& ctx, std::string_view sessionId) const = 0;
  virtual core::Status end(const core::Context& ctx, std::string_view sessionId) const = 0;
  virtual core::Result<ConsentAnswer> consent(const core::Context& ctx, std::string_view sessionId,
                                              bool accept) const = 0;
  virtual core::Result<AnonSupportRequestAnswer> requestSupportAnon(const core::Context& ctx,
                                                                    std::string_view operatorEmail,
                                                                    std::string_view operatorPhone,
                                                                    std::string_view problem,
                                                                    std::string_view label) const = 0;
  virtual core::Result<AnonStatusResp> anonStatus(const core::Context& ctx, std::string_view id) const = 0;
  virtual core::Status anonCancel(const core::Context& ctx, std::string_view id) const = 0;
  virtual core::Status anonEnd(const core::Context& ctx, std::string_view id) const = 0;
  virtual core::Status anonReportViewerTicket(const core::Context& ctx, std::string_view id,
                                              std::string_view ticket) const = 0;
  virtual core::Result<DeviceRegistrationAnswer> registerDeviceWithProof(const core::Context& ctx,
                                                                         std::string_view machineId,
                                                                         std::string_view label,
                                                                         std::string_view deviceToken) const = 0;
  virtual core::Status unregisterDevice(const core::Context& ctx, std::string_view deviceId) const = 0;
};

class ServiceClients {
 public:
  virtual ~ServiceClients() = default;
  // A client carrying `token` as its bearer token; an empty one sends none.
  virtual std::unique_ptr<AccountCalls> bearer(const std::string& token, core::Duration timeout) const = 0;
  virtual std::unique_ptr<DeviceCalls> device(const std::string& deviceToken, core::Duration timeout) const = 0;
};

// The service's HTTP API at `base`, trusting `extraCaFile` (when given) beside the system roots.
std::shared_ptr<const ServiceClients> httpServiceClients(std::string base, std::string extraCaFile = "");

// `given`, or the HTTP API at `base` when none is given.
std::shared_ptr<const ServiceClients> serviceClientsOr(const std::shared_ptr<const ServiceClients>& given,
                                                       std::string base, std::string extraCaFile);

// The viewer's ticket of a connect request's session, reported with the device key.
class DeviceCallsViewerReporter : public ViewerReporter {
 public:
  DeviceCallsViewerReporter(const DeviceCalls& calls, std::string machineId)
      : calls_(calls), machineId_(std::move(machineId)) {}
  core::Status reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                  std::string_view ticket) const override {
    return calls_.reportViewerTicket(ctx, machineId_, sessionId, ticket);
  }

 private:
  const DeviceCalls& calls_;
  std::string machineId_;
};

}  // namespace pontis::api
