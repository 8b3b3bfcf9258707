// Reports the viewer's ticket of a session to the service. Three forms, one
// per kind of session: a signed-in person's (the RelayClient itself), an
// anonymous support request's, and a connect request's (the device key).
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace pontis::api {

class ViewerReporter {
 public:
  virtual ~ViewerReporter() = default;
  virtual core::Status reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                          std::string_view ticket) const = 0;
};

class RelayClient;

class AnonViewerReporter : public ViewerReporter {
 public:
  explicit AnonViewerReporter(const RelayClient& client) : client_(client) {}
  core::Status reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                  std::string_view ticket) const override;

 private:
  const RelayClient& client_;
};

class DeviceViewerReporter : public ViewerReporter {
 public:
  DeviceViewerReporter(net::HttpClient hc, std::string base, std::string deviceToken, std::string machineId)
      : hc_(std::move(hc)), base_(std::move(base)), deviceToken_(std::move(deviceToken)), machineId_(std::move(machineId)) {}
  core::Status reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                  std::string_view ticket) const override;

 private:
  net::HttpClient hc_;
  std::string base_;
  std::string deviceToken_;
  std::string machineId_;
};

}  // namespace pontis::api
