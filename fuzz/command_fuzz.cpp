// Decodes a command from arbitrary JSON and verifies it against a fixed key.
// Nothing may crash, and nothing may be accepted unless its signature really
// is the key's signature over the command's canonical bytes: Ed25519 signing
// is deterministic, so an accepted command must carry exactly the signature
// our signer makes (anything else would be a forgery).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "command/command.h"
#include "command/verifier.h"
#include "tools/signer/signer.h"

namespace {

struct Keys {
  // RFC 8032 test key 1, so seed inputs can be signed outside the fuzzer.
  tavrin::signer::KeyPair kp =
      tavrin::signer::KeyPair::FromSeed(
          tavrin::DecodeHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value())
          .value();
  tavrin::command::Verifier verifier = tavrin::command::NewVerifier(kp.PublicKeyB64()).value();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys keys;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrin::command::Command c;
  if (!tavrin::json::Unmarshal(text, c)) return 0;
  (void)tavrin::command::CanonicalBytes(c);
  (void)tavrin::json::DumpCompact(tavrin::command::ToJson(c));
  (void)tavrin::command::CheckFreshness(tavrin::FromUnix(1765700000), c);
  (void)tavrin::command::Verify(nullptr, c);
  if (!keys.verifier.Verify(c)) return 0;

  // Accepted: the shape must be one we allow, and the signature must be ours.
  if (c.Version < 0 || c.Version > 2 || (c.Version != 2 && !c.PayloadB64.empty())) std::abort();
  auto expected = keys.kp.Signed(c);
  if (!expected) std::abort();
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::string_view sigText(c.Signature);
  sigText.remove_prefix(std::min(sigText.size(), sigText.find_first_not_of(kSpace)));
  sigText.remove_suffix(sigText.size() - (sigText.find_last_not_of(kSpace) + 1));
  auto got = tavrin::DecodeBase64Std(sigText);
  auto want = tavrin::DecodeBase64Std(expected->Signature);
  if (!got || !want || *got != *want) std::abort();
  return 0;
}
