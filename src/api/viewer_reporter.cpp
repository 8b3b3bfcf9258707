/*
 * Implements the two reporters: the anonymous one forwards to the relay client, and the device one
 * passes its stored client, base, token and machine id to reportDeviceViewerTicket.
 */
#include "api/viewer_reporter.hpp"

#include "api/device_calls.hpp"
#include "api/service_calls.hpp"

namespace pontis::api {

core::Status AnonViewerReporter::reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                                    std::string_view ticket) const {
  // client_ is a reference, so the RelayClient must outlive this reporter.
  return client_.anonReportViewerTicket(ctx, sessionId, ticket);
}

core::Status DeviceViewerReporter::reportViewerTicket(const core::Context& ctx, std::string_view sessionId,
                                                      std::string_view ticket) const {
  return reportDeviceViewerTicket(ctx, hc_, base_, deviceToken_, machineId_, sessionId, ticket);
}

}  // namespace pontis::api
