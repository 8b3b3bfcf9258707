/*
 * Builds the HTTP-backed service clients behind the ServiceClients interface. HttpServiceClients
 * keeps only the base URL and the extra CA file, and makes a new HttpClient with the caller's
 * time-out for each client it hands out. Bearer clients are RelayClient objects; device clients
 * are HttpDeviceCalls objects, which forward each call to the free device functions along with
 * their stored token. serviceClientsOr returns an injected implementation in preference to the
 * HTTP one.
 */
#include "api/service_calls.hpp"

#include "api/device_calls.hpp"
#include "api/relay_client.hpp"

namespace pontis::api {
namespace {

// Each override passes the stored client, base and device token to the matching free function, so
// the device token is fixed for the lifetime of the object.
class HttpDeviceCalls : public DeviceCalls {
 public:
  HttpDeviceCalls(net::HttpClient hc, std::string base, std::string deviceToken)
      : hc_(std::move(hc)), base_(std::move(base)), deviceToken_(std::move(deviceToken)) {}

  core::Status seen(const core::Context& ctx, std::string_view machineId) const override {
    return deviceSeen(ctx, hc_, base_, deviceToken_, machineId);
  }
  // claim is forwarded as it is; the free function decides whether a body is sent.
  core::Result<AcceptAnswer> accept(const core::Context& ctx, std::string_view machineId, std::string_view sessionId,
                                    bool claim) const override {
    return deviceAcceptClaim(ctx, hc_, base_, deviceToken_, machineId, sessionId, claim);
  }
  core::Status reject(const core::Context& ctx, std::string_view machineId, std::string_view sessionId) const override {
    return deviceReject(ctx, hc_, base_, deviceToken_, machineId, sessionId);
  }
  core::Status reportViewerTicket(const core::Context& ctx, std::string_view machineId, std::string_view sessionId,
                                  std::string_view ticket) const override {
    return reportDeviceViewerTicket(ctx, hc_, base_, deviceToken_, machineId, sessionId, ticket);
  }

 private:
  net::HttpClient hc_;
  std::string base_;
  std::string deviceToken_;
};

class HttpServiceClients : public ServiceClients {
 public:
  HttpServiceClients(std::string base, std::string extraCaFile)
      : base_(std::move(base)), extraCaFile_(std::move(extraCaFile)) {}

  // The token is copied into the new RelayClient, so the returned client does not depend on the
  // caller's string.
  std::unique_ptr<AccountCalls> bearer(const std::string& token, core::Duration timeout) const override {
    return std::make_unique<RelayClient>(base_, token, http(timeout));
  }
  std::unique_ptr<DeviceCalls> device(const std::string& deviceToken, core::Duration timeout) const override {
    return std::make_unique<HttpDeviceCalls>(http(timeout), base_, deviceToken);
  }

 private:
  // A fresh HttpClient for each client object lets two clients made from the same factory carry
  // different time-outs. The CA file is passed even when it is empty.
  net::HttpClient http(core::Duration timeout) const {
    return net::HttpClient({.timeout = timeout, .extraCaFile = extraCaFile_});
  }

  std::string base_;
  std::string extraCaFile_;
};

}  // namespace

std::shared_ptr<const ServiceClients> httpServiceClients(std::string base, std::string extraCaFile) {
  return std::make_shared<HttpServiceClients>(std::move(base), std::move(extraCaFile));
}

std::shared_ptr<const ServiceClients> serviceClientsOr(const std::shared_ptr<const ServiceClients>& given,
                                                       std::string base, std::string extraCaFile) {
  // A non-null given pointer is returned as it is, and base and extraCaFile are then ignored.
  if (given) return given;
  return httpServiceClients(std::move(base), std::move(extraCaFile));
}

}  // namespace pontis::api
