// The byte carrier under the DevTools client: whole messages in, whole
// messages out. The browser's debugging pipe is the real one; tests use a fake.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/wait.hpp"

namespace pontis::browser {

// Largest incoming message accepted (one reply can hold a whole accessibility tree).
inline constexpr size_t kCdpMaxMessage = 64u << 20;

// The transport refused a message over kCdpMaxMessage; the connection is finished.
inline constexpr core::Sentinel kTransportOverLimit{"message over the size limit"};
// The other side ended the connection, or close() was called.
inline constexpr core::Sentinel kTransportClosed{"transport closed"};

class CdpTransport {
 public:
  virtual ~CdpTransport() = default;
  // Writes one whole message; fails when it cannot be written within `deadline`.
  virtual core::Status send(std::string_view message, core::Duration deadline) = 0;
  // Blocks for the next whole message. Fails with kTransportOverLimit or
  // kTransportClosed (or another error) once the connection is over.
  virtual core::Result<std::string> receive() = 0;
  // Ends the connection; a blocked receive() returns at once. Idempotent.
  virtual void close() = 0;
};

}  // namespace pontis::browser
