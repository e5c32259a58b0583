// The JSON reader must refuse or accept any bytes without crashing, and
// whatever it accepts must write back and read again to the same value.
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = tavrin::json::Parse(text);
  if (j) {
    std::string out = j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = tavrin::json::Parse(out);
    if (!again || *again != *j) __builtin_trap();
  }
  return 0;
}
