// Signed parameter payloads (managed lock, wipe, support offers, software
// packages) as the daemon decodes them after the signature checked out. The
// signature proves who sent them, not that they are well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "command/command.h"
#include "helper/params.h"
#include "software/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both the raw payload text (as a careless server might send it) and its
  // proper Base64 form.
  for (const std::string& b64 : {std::string(text), Base64Std(text)}) {
    command::Command c;
    c.Version = 2;
    c.Action = "managed_lock";
    c.PayloadB64 = b64;
    (void)helper::DecodeSignedParams(c);
    (void)helper::DecodeOffer(b64);
  }
  if (auto p = software::ParsePackage(text)) {
    (void)p->Validate("macos");
    (void)json::Dump(software::ToJSON(*p));
  }
  (void)software::CleanPath(text);
  return 0;
}
