// One received message through the client's whole receive path, with handlers
// that decode their argument as the program's handlers do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mq/client.hpp"
#include "mq/event_records.hpp"
#include "mq/protocol_records.hpp"

namespace {

// Registers four handlers that discard their decode results, so a frame routed to one of these
// event names exercises only that record's decoder; "a" and "input.mouse" both decode MouseInput.
std::shared_ptr<pontis::mq::Client> makeClient(const char* ns) {
  auto c = pontis::mq::Client::newClientNs("http://127.0.0.1:1", ns, pontis::core::Logger());
  using namespace pontis::mq;
  c->on("a", [](std::string_view raw) { (void)decode<MouseInput>(raw); });
  c->on("input.mouse", [](std::string_view raw) { (void)decode<MouseInput>(raw); });
  c->on("REMOTE_TICKET", [](std::string_view raw) { (void)decode<RemoteTicket>(raw); });
  c->on("CONSUME-p-e", [](std::string_view raw) { (void)decode<ConsumedMessage>(raw); });
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so each client is built once and its state carries over from one input to the next.
  static auto root = makeClient("/");
  static auto remote = makeClient("/remote");
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  // Output flag of handleFrame, shared by both calls and never read.
  bool ends = false;
  (void)root->handleFrame(msg, ends);
  (void)remote->handleFrame(msg, ends);
  return 0;
}
