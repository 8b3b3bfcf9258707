// Every answer of the service the host decodes, and the error code of an
// error answer: any bytes decode or fail, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontis::api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decodeAnswer<MineResp>(text);
  (void)decodeAnswer<AnonStatusResp>(text);
  (void)decodeAnswer<AccountSummary>(text);
  (void)decodeAnswer<SupportRequestAnswer>(text);
  (void)decodeAnswer<AnonSupportRequestAnswer>(text);
  (void)decodeAnswer<StandingPinAnswer>(text);
  (void)decodeAnswer<ConsentAnswer>(text);
  (void)decodeAnswer<DeviceRegistrationAnswer>(text);
  (void)decodeAnswer<ProvisionResponse>(text);
  (void)decodeAnswer<AcceptAnswer>(text);
  (void)errorCodeOf(text);
  return 0;
}
