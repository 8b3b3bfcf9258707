// The sign-in's loopback callback as a browser (or any local page) can call
// it: only a GET of "/cb" carrying our state exactly once ends the sign-in,
// with either a code or an error, never both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "host/console/sign_in_callback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontis;
  static const std::string kState = "0123456789abcdef0123456789abcdef";
  if (size == 0) return 0;
  const char* methods[] = {"GET", "POST", "HEAD", "PUT"};
  const std::string method = methods[data[0] % 4];
  const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
  const host::CallbackOutcome out = host::handleCallback({.method = method, .target = target}, kState, core::Logger());
  if (out.code && out.error) __builtin_trap();
  if ((out.response.status == 200) != out.code.has_value()) __builtin_trap();
  if (out.code || out.error) {
    // Whatever ends the sign-in came back with our state, once, by GET.
    if (method != "GET" || target.size() > host::kMaxCallbackTarget) __builtin_trap();
    const size_t q = target.find('?');
    if (q == std::string::npos) __builtin_trap();
    std::string_view query = std::string_view(target).substr(q + 1);
    query = query.substr(0, query.find('#'));
    const auto values = core::parseQuery(query);
    auto it = values.find("state");
    if (it == values.end() || it->second.size() != 1 || it->second.front() != kState) __builtin_trap();
  }
  auto code = host::parseCallbackCode(target, kState);
  if (code && code->empty()) __builtin_trap();
  return 0;
}
