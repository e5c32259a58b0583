// Commands from a check-in answer: decoding, canonical bytes and verification
// against a fixed key must never crash, and random input must never verify.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "command/verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto verifier =
      command::NewVerifier("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=").value();
  auto j = json::Parse(text);
  if (!j) return 0;
  command::Command c;
  if (!command::Decode(*j, c)) return 0;
  (void)command::CanonicalBytes(c);
  if (verifier.Verify(c)) __builtin_trap();
  (void)command::CheckFreshness(FromUnix(1760000000), c);
  return 0;
}
