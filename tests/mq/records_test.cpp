// Exact JSON of the server's records and the event records, lenient
// decoding, and the binary frame header.
#include <gtest/gtest.h>

#include "mq/event_records.hpp"
#include "mq/protocol_records.hpp"

namespace pontis::mq {
namespace {

// Fields are written in declared order, except ViewerHello, InputSecret, CursorEcho and SasError,
// whose keys come out alphabetically. Leaving out empty values is decided per field: monitor 0 on
// RemoteFrame and MouseInput is dropped, yet RemoteSetMonitor, max_width, auto, seq and KeyInput's
// type are always written. An engaged but empty RetryPolicy still appears as "retry":{}, and a
// nested KeyInput keeps its empty session_id.
TEST(Records, EncodeInDeclaredOrderLeavingOutEmptyOptionals) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {encode(AuthenticationReq{"tok"}), R"({"token":"tok"})"},
      {encode(AuthFail{401, "invalid token"}), R"({"code":401,"message":"invalid token"})"},
      {encode(RegisterConsumer{"pontis-rd", "", ""}), R"({"name":"pontis-rd"})"},
      {encode(RegisterConsumer{"n", "i", "c"}), R"({"name":"n","id":"i","consumer_id":"c"})"},
      {encode(SubscribeReq{"remote-desktop", "prod", "cons", {}, false, false, false, {}, {}, {}, {}, {}}),
       R"({"event":"remote-desktop","producer":"prod","consumer":"cons"})"},
      {encode(SubscribeReq{"e", "p", "c", "s", true, true, true, "5s", RetryPolicy{3, "", "exp"}, "m", "g", "ci"}),
       R"({"event":"e","producer":"p","consumer":"c","scope":"s","durable":true,"ack":true,"manual_ack":true,)"
       R"("ack_timeout":"5s","retry":{"max_attempts":3,"backoff":"exp"},"mode":"m","group":"g","consumer_id":"ci"})"},
      {encode(SubscribeReq{"e", "p", "c", {}, false, false, false, {}, RetryPolicy{}, {}, {}, {}}),
       R"({"event":"e","producer":"p","consumer":"c","retry":{}})"},
      {encode(ConsumedMessage{"ev", R"({"a":1})", "f", "", std::nullopt, "m1"}),
       R"({"event":"ev","message":{"a":1},"from":"f","msgId":"m1"})"},
      {encode(ConsumedMessage{"ev", "", "f", "t", Enc{1, "x", "k", "i", "d"}, "m1"}),
       R"({"event":"ev","message":null,"from":"f","to":"t","enc":{"v":1,"alg":"x","epk":"k","iv":"i","kid":"d"},"msgId":"m1"})"},
      {encode(RemoteAuth{"t", "agent", "s"}), R"({"ticket":"t","role":"agent","session_id":"s"})"},
      {encode(RemoteTicketReq{"s", "", "viewer"}), R"({"session_id":"s","role":"viewer"})"},
      {encode(RemoteTicketReq{"s", "m", "agent"}), R"({"session_id":"s","machine_id":"m","role":"agent"})"},
      {encode(RemoteTicket{"s", "t", 120}), R"({"session_id":"s","ticket":"t","expires_in":120})"},
      {encode(RemoteFrame{"s", "QQ==", 0}), R"({"session_id":"s","frame":"QQ=="})"},
      {encode(RemoteFrame{"s", "QQ==", 2}), R"({"session_id":"s","frame":"QQ==","monitor":2})"},
      {encode(MouseInput{"s", 10, 20, "", "move", 0, 0, 0}), R"({"session_id":"s","x":10,"y":20,"type":"move"})"},
      {encode(MouseInput{"s", 1, 2, "left", "scroll", -3, 1, 1280}),
       R"({"session_id":"s","x":1,"y":2,"button":"left","type":"scroll","delta":-3,"monitor":1,"frame_w":1280})"},
      {encode(KeyInput{"s", "a", "down", ""}), R"({"session_id":"s","key":"a","type":"down"})"},
      {encode(KeyInput{"s", "a", "", "KeyA"}), R"({"session_id":"s","key":"a","type":"","code":"KeyA"})"},
      {encode(RemoteSas{"s"}), R"({"session_id":"s"})"},
      {encode(RemoteControl{"s", "pause"}), R"({"session_id":"s","action":"pause"})"},
      {encode(RemoteSetMonitor{"s", 0}), R"({"session_id":"s","monitor":0})"},
      {encode(RemoteSetMaxWidth{"s", 0, false}), R"({"session_id":"s","max_width":0,"auto":false})"},
      {encode(RemoteSetVideo{"s", "sharp"}), R"({"session_id":"s","mode":"sharp"})"},
      {encode(RtcOffer{"s", "v=0\r\n"}), R"({"session_id":"s","sdp":"v=0\r\n"})"},
      {encode(RtcAnswer{"s", "v=0"}), R"({"session_id":"s","sdp":"v=0"})"},
      {encode(RtcIce{"s", R"({"candidate":"c","sdpMid":"0"})"}),
       R"({"session_id":"s","candidate":"{\"candidate\":\"c\",\"sdpMid\":\"0\"}"})"},
      {encode(AiStep{"s", 0, "click <OK>", false, false, "", ""}),
       R"({"session_id":"s","seq":0,"description":"click \u003cOK\u003e"})"},
      {encode(AiStep{"s", 0, "d", true, true, "t", "e"}),
       R"({"session_id":"s","seq":0,"description":"d","gated":true,"done":true,"text":"t","error":"e"})"},
      {encode(AuthError{"invalid ticket"}), R"({"message":"invalid ticket"})"},
      {encode(ViewerPing{"s"}), R"({"session_id":"s"})"},
      {encode(ViewerHello{"s", true, false}), R"({"binary_frames":false,"cursor_echo":true,"session_id":"s"})"},
      {encode(InputSecret{"s", {"e", "i", "c"}}), R"({"sealed":{"epk":"e","iv":"i","ct":"c"},"session_id":"s"})"},
      {encode(WorkerReady{"s"}), R"({"session_id":"s"})"},
      {encode(CursorEcho{"s", true}), R"({"enabled":true,"session_id":"s"})"},
      {encode(SasError{"s", "not supported"}), R"({"message":"not supported","session_id":"s"})"},
      {encode(InputMessage{"sas", std::nullopt, std::nullopt}), R"({"kind":"sas"})"},
      {encode(InputMessage{"keyboard", std::nullopt, KeyInput{"", "a", "down", ""}}),
       R"({"kind":"keyboard","key":{"session_id":"","key":"a","type":"down"}})"},
  };
  // got is encoded when the table is built, so each row compares finished JSON text.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, DecodeIsLenient) {
  // "X" fills x, so key matching ignores case here; an unknown key is ignored, and null or missing
  // numbers become 0.
  auto m = decode<MouseInput>(R"({"X":5,"y":6,"type":"click","extra":[1,2],"monitor":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 5);
  EXPECT_EQ(m->y, 6);
  EXPECT_EQ(m->type, "click");
  EXPECT_EQ(m->monitor, 0);
  EXPECT_EQ(m->frameW, 0);

  // A field of the wrong type, a non-object document or truncated JSON makes the whole decode fail
  // rather than being skipped.
  EXPECT_FALSE(decode<MouseInput>(R"({"x":"5"})"));
  EXPECT_FALSE(decode<MouseInput>(R"([1])"));
  EXPECT_FALSE(decode<MouseInput>("{"));
  // 1.5 does not fit the integer expires_in and is refused, not truncated.
  EXPECT_FALSE(decode<RemoteTicket>(R"({"expires_in":1.5})"));
  // A JSON null document decodes to a default record instead of failing.
  auto nullRecord = decode<RemoteTicket>("null");
  ASSERT_TRUE(nullRecord);
  EXPECT_EQ(nullRecord->ticket, "");

  auto consumed = decode<ConsumedMessage>(
      R"({"event":"remote-desktop","message":{"type":"connect","n":[1, 2]},"from":"console","enc":{"v":1,"alg":"a"},"msgId":"9"})");
  ASSERT_TRUE(consumed);
  // The nested message keeps its exact bytes, including the space inside the array.
  EXPECT_EQ(consumed->message, R"({"type":"connect","n":[1, 2]})") << "the payload keeps its bytes";
  ASSERT_TRUE(consumed->encryption);
  EXPECT_EQ(consumed->encryption->alg, "a");
  // Without enc the optional stays empty.
  EXPECT_FALSE(decode<ConsumedMessage>(R"({"event":"e"})")->encryption);

  auto in = decode<InputMessage>(R"({"kind":"mouse","mouse":{"x":3,"y":4,"type":"down","button":"right"}})");
  ASSERT_TRUE(in && in->mouse);
  EXPECT_FALSE(in->key);
  EXPECT_EQ(in->mouse->button, "right");
  // A nested record of the wrong JSON type fails the outer decode too.
  EXPECT_FALSE(decode<InputMessage>(R"({"kind":"mouse","mouse":"x"})"));

  auto echo = decode<CursorEcho>(R"({"session_id":"s"})");
  ASSERT_TRUE(echo);
  // A missing bool decodes as false.
  EXPECT_FALSE(echo->enabled);
  auto secret = decode<InputSecret>(R"({"session_id":"s","sealed":{"epk":"E","iv":"I","ct":"C"}})");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->sealed.ct, "C");
  // Invalid UTF-8 from outside is replaced, never thrown on.
  auto badUtf8 = decode<KeyInput>("{\"key\":\"\xff\"}");
  ASSERT_TRUE(badUtf8);
  // The byte \xff becomes the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(badUtf8->key, "\xef\xbf\xbd");
}

TEST(FrameHeader, LayoutAndParse) {
  // The header is 8 bytes long.
  auto h = encodeFrameHeader(258, 1);
  const uint8_t want[8] = {0x54, 0x01, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00};
  EXPECT_TRUE(std::equal(h.begin(), h.end(), want));
  // The sequence number takes bytes 2 to 5, most significant first: 0xA1B2C3D4 puts 0xA1 at [2]
  // and 0xD4 at [5]. Display 257 keeps only its low byte, 0x01, at [6].
  auto big = encodeFrameHeader(0xA1B2C3D4u, 257);
  EXPECT_EQ(big[2], 0xA1);
  EXPECT_EQ(big[5], 0xD4);
  EXPECT_EQ(big[6], 0x01) << "display keeps its low 8 bits";

  const std::string frame = buildBinaryFrame(7, 3, "JPEG");
  // buildBinaryFrame puts the 8-byte header in front of the payload: 8 + 4 = 12.
  ASSERT_EQ(frame.size(), 12u);
  EXPECT_EQ(frame.substr(8), "JPEG");
  auto parsed = parseFrameHeader(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->seq, 7u);
  EXPECT_EQ(parsed->display, 3);
  // Fewer than 8 bytes cannot hold a header.
  EXPECT_FALSE(parseFrameHeader(frame.substr(0, 7)));
  // Eight zero bytes have the right length but are still refused, so parsing checks the content,
  // not only the size.
  EXPECT_FALSE(parseFrameHeader(std::string(8, '\0')));
}

}  // namespace
}  // namespace pontis::mq
