// The DevTools connection over the browser's debugging pipe: the browser reads
// commands from its descriptor 3 and writes replies and events to descriptor
// 4, each message ended by a NUL byte. Both descriptors are one end of a
// socket pair that only this process holds the other end of, so no other
// account on the computer can reach the browser (a debugging port would
// listen on 127.0.0.1 for everyone).
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "browser/cdp_transport.hpp"
#include "browser/pipe_framer.hpp"

namespace pontis::browser {

class PipeTransport : public CdpTransport {
 public:
  // Takes ownership of `fd`, our end of the pair.
  explicit PipeTransport(int fd, size_t maxMessage = kCdpMaxMessage);
  ~PipeTransport() override;
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  core::Status send(std::string_view message, core::Duration deadline) override;
  core::Result<std::string> receive() override;
  void close() override;

  // A connected pair: [0] is ours, [1] becomes the browser's descriptors 3 and 4.
  // Both close on exec; the launcher moves [1] into place for the child only.
  static core::Result<std::pair<int, int>> makePair();

 private:
  int fd_;
  PipeFramer framer_;
  std::deque<std::string> ready_;
  std::mutex sendMu_;
  std::mutex stateMu_;
  bool closed_ = false;
  bool ended_ = false;  // set by the reader once the stream is over
};

}  // namespace pontis::browser
