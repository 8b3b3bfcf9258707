// Every record decoder, the frame header and the server-address parser on
// arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mq/client.hpp"
#include "mq/event_records.hpp"
#include "mq/protocol_records.hpp"

// Feeds the same bytes to every record decoder and discards each result, so a run fails only on a
// crash or sanitizer fault, not on rejected input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontis::mq;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)decode<AuthenticationReq>(s);
  (void)decode<AuthFail>(s);
  (void)decode<RegisterConsumer>(s);
  (void)decode<SubscribeReq>(s);
  (void)decode<ConsumedMessage>(s);
  (void)decode<RemoteAuth>(s);
  (void)decode<RemoteTicketReq>(s);
  (void)decode<RemoteTicket>(s);
  (void)decode<RemoteFrame>(s);
  (void)decode<MouseInput>(s);
  (void)decode<KeyInput>(s);
  (void)decode<RemoteSas>(s);
  (void)decode<RemoteControl>(s);
  (void)decode<RemoteSetMonitor>(s);
  (void)decode<RemoteSetMaxWidth>(s);
  (void)decode<RemoteSetVideo>(s);
  (void)decode<RtcOffer>(s);
  (void)decode<RtcAnswer>(s);
  (void)decode<RtcIce>(s);
  (void)decode<AiStep>(s);
  (void)decode<AuthError>(s);
  (void)decode<ViewerPing>(s);
  (void)decode<ViewerHello>(s);
  (void)decode<InputSecret>(s);
  (void)decode<WorkerReady>(s);
  (void)decode<CursorEcho>(s);
  (void)decode<SasError>(s);
  // For these two types, a successful decode is also encoded again, running the encoder on
  // whatever field values the decoder let through. The encoded text is not compared with the
  // input, and ConsumedMessage is decoded a second time for this.
  if (auto m = decode<InputMessage>(s)) (void)encode(*m);
  if (auto c = decode<ConsumedMessage>(s)) (void)encode(*c);
  (void)parseFrameHeader(s);
  (void)buildWsUrl(s);
  return 0;
}
