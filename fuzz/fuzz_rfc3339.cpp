// Timestamps from the server and from published files.
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tavrin::ParseRFC3339(text);
  if (t) {
    auto again = tavrin::ParseRFC3339(tavrin::FormatRFC3339Nano(*t));
    if (!again || *again != *t) __builtin_trap();
  }
  (void)tavrin::DecodeBase64Std(text);
  (void)tavrin::DecodeBase64URLRaw(text);
  (void)tavrin::Quote(text);
  return 0;
}
