// The assistant's way to the service's AI relay: the interface the loop uses,
// and the HTTP implementation on the project's client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "ai/relay_records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace pontis::ai {

using namespace std::chrono_literals;

inline constexpr const char* kStepPath = "/api/v1/ai/computer";
inline constexpr const char* kRenewPath = "/api/v1/ai/session-token/renew";
inline constexpr const char* kStatusPath = "/api/v1/ai/status";
inline constexpr const char* kControlPath = "/api/v1/ai/control";

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual core::Status renew(const core::Context& ctx) = 0;
  virtual core::Status setStatus(const core::Context& ctx, const std::string& sessionId, const std::string& status) = 0;
  virtual core::Result<RelayResponse> step(const core::Context& ctx, const RelayRequest& req) = 0;
  // "approve", "reject", "pause", "resume", or anything else for no instruction.
  virtual core::Result<std::string> takeControl(const core::Context& ctx, const std::string& sessionId) = 0;
};

struct HttpRelayOptions {
  core::Duration timeout = 90s;  // each request, from connect to the last byte
  // The step answer carries the conversation state; anything beyond this is
  // refused rather than held in memory.
  size_t stepBodyCap = 8u << 20;
  size_t smallBodyCap = 64u << 10;
  std::string extraCaFile;  // tests trust a CA made at test time
  // Measurement hook: called with true just before a request goes out and
  // with false as soon as its answer has arrived (before it is read).
  std::function<void(const std::string& path, bool sending)> wireProbe;
};

inline constexpr size_t kRelayErrorBodyBytes = 512;

class HttpRelay : public RelayClient {
 public:
  HttpRelay(std::string base, std::string token, std::string sessionId, HttpRelayOptions opts = {});

  core::Status renew(const core::Context& ctx) override;
  core::Status setStatus(const core::Context& ctx, const std::string& sessionId, const std::string& status) override;
  core::Result<RelayResponse> step(const core::Context& ctx, const RelayRequest& req) override;
  core::Result<std::string> takeControl(const core::Context& ctx, const std::string& sessionId) override;

  const std::string& sessionId() const { return sessionId_; }

 private:
  // The 2xx body, or the error of the transport or of the status.
  core::Result<std::string> call(const core::Context& ctx, const char* method, const std::string& path,
                                 std::optional<std::string> body, size_t bodyCap) const;
  std::string token() const;

  std::string base_;
  std::string sessionId_;
  HttpRelayOptions opts_;
  net::HttpClient http_;
  mutable std::mutex tokenMu_;
  std::string token_;
};

}  // namespace pontis::ai
