// Sealed envelopes and what they open to: the records that carry them, the
// envelope itself against a fixed key, and the environment object a sealed
// environment holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec/exec_records.hpp"
#include "exec/seal.hpp"
#include "exec/secrets.hpp"

namespace {

const pontis::exec::SealKey& key() {
  static const auto k = pontis::exec::SealKey::fromScalar(std::string(31, '\0') + "\x07").value();
  return k;
}

void checkEnv(std::string_view plain) {
  auto env = pontis::exec::parseEnvObject(plain);
  if (!env) return;
  const auto pairs = pontis::exec::filterExecEnv(*env);
  if (pairs.size() > pontis::exec::kMaxExecEnv) __builtin_trap();
  // Whatever is accepted, the full check accepts too, unless something else is wrong.
  if (pontis::exec::execEnvProblem(*env).empty() && pairs.size() != env->size()) __builtin_trap();
  (void)pontis::exec::execRedactor(pairs)(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto run = pontis::exec::decodeExecRun(in); run && run->envSealed) {
    auto plain = key().open(*run->envSealed, run->sessionId);
    if (plain) checkEnv(*plain);
  }
  if (auto secret = pontis::exec::decodeInputSecret(in); secret && secret->sealed) {
    auto text = pontis::exec::openSecretText(&key(), *secret->sealed, secret->sessionId);
    if (text && text->size() > pontis::exec::kSecretTextMax) __builtin_trap();
  }
  if (auto sealed = pontis::exec::decodeSealed(in)) (void)key().open(*sealed, "s");
  checkEnv(in);
  return 0;
}
