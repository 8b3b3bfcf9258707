// The DevTools protocol client: numbers commands, matches replies, hands
// events to subscribers and fails every waiting command when the connection
// ends. Flattened sessions: a page's commands carry its session id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "browser/cdp_transport.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace pontis::browser {

using Json = core::json::Value;

// A string member of a protocol object; empty when absent or of another type.
inline std::string strOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

inline constexpr core::Sentinel kCdpClosed{"cdp: connection closed"};

// "cdp: connection closed: message over the size limit". It counts as a
// closed connection too (isCdpClosed), so test for it first.
core::Error cdpSizeLimitError();
bool isCdpSizeLimit(const core::Error& err);
bool isCdpClosed(const core::Error& err);

// The protocol's own error object, found with core::as<CdpError>.
struct CdpError : core::ErrorDetail {
  int64_t code = 0;
  std::string message;
};
core::Error makeCdpError(int64_t code, std::string message);
bool isCdpProtocolError(const core::Error& err);

struct CdpEvent {
  std::string sessionId;  // empty for browser-level events
  std::string method;
  Json params;
};

inline constexpr auto kCdpWriteDeadline = std::chrono::seconds(10);

class CdpClient {
 public:
  using Handler = std::function<void(const CdpEvent&)>;

  // Starts the reader on `transport`.
  static std::shared_ptr<CdpClient> start(std::unique_ptr<CdpTransport> transport);
  ~CdpClient();
  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;

  // Sends one command and waits for its reply. The reply's "result" (null when
  // empty or absent), a CdpError, the error that ended the connection, or the
  // context's error.
  core::Result<Json> call(const core::Context& ctx, const std::string& sessionId, const std::string& method,
                          const Json& params = nullptr);
  // The same, with the reply's "result" as JSON text ("null" when absent):
  // a large reply is handed over as the browser sent it, unparsed.
  core::Result<std::string> callRaw(const core::Context& ctx, const std::string& sessionId, const std::string& method,
                                    const Json& params = nullptr);

  // Handlers run on the reader thread, one message at a time; they must not
  // wait for a command's reply. The returned function unsubscribes.
  std::function<void()> subscribe(Handler h);

  // Ends the connection and waits for the reader.
  void close();
  bool alive() const;
  // Ready once the reader has ended.
  const core::Waitable& done() const { return done_; }

  void failAll(const core::Error& err);

 private:
  struct Reply {
    Json result;
    std::string raw;  // for callRaw
    std::optional<core::Error> err;
  };
  using Slot = std::shared_ptr<core::Channel<Reply>>;

  explicit CdpClient(std::unique_ptr<CdpTransport> transport);
  void readLoop();
  core::Result<Reply> send(const core::Context& ctx, const std::string& sessionId, const std::string& method,
                           const Json& params, bool raw);
  void dispatch(std::string_view text);
  bool dispatchRaw(std::string_view text);

  std::unique_ptr<CdpTransport> transport_;
  std::mutex writeMu_;
  mutable std::mutex mu_;
  int64_t nextId_ = 0;
  std::map<int64_t, Slot> pending_;
  std::set<int64_t> rawIds_;  // pending calls that want the result's text
  std::map<uint64_t, std::shared_ptr<Handler>> subs_;
  uint64_t nextSub_ = 0;
  bool closed_ = false;
  core::OneShot done_;
  std::thread reader_;
};

// Decodes a reply member by member; "cdp <method>: decode result: <why>" when it does not fit.
core::Status decodeResult(const std::string& method, const Json& result,
                          const std::function<void(core::json::ObjectReader&)>& read);

}  // namespace pontis::browser
