// Enrollment files come from whoever hands the computer a file.
#include <cstdint>
#include <string_view>

#include "enrollment/enrollment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = tavrin::enrollment::Parse(text, "macos", tavrin::FromUnix(1760000000));
  if (p && (p->Token.size() < 32 || p->DeviceID < 1)) __builtin_trap();
  return 0;
}
