// The elevated request file as the privileged helper reads it: decoding and
// validation never fail open, and a decoded request encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/elevated_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontis::device;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = decodeElevatedRequest(text);
  if (!req) return 0;
  (void)validBrokerUrl(req->device ? req->device->mqServer : req->token);
  const auto st = validateElevatedRequest(*req, "6f1c2d3e-4b5a-5c6d-8e7f-0123456789ab");
  if (st && req->op == "set-device" && !req->device) __builtin_trap();
  const std::string once = encodeElevatedRequest(*req);
  auto again = decodeElevatedRequest(once);
  if (!again || encodeElevatedRequest(*again) != once) __builtin_trap();
  return 0;
}
