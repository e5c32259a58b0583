// The management server's answers (enroll, check-in, software start) as the
// daemon decodes them: a hostile or broken server must never crash it.
#include <cstdint>
#include <string_view>

#include "api/records.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = json::Parse(text);
  if (!j) return 0;
  api::CheckinResponse checkin;
  (void)api::Decode(*j, checkin);
  api::EnrollResponse enroll;
  (void)api::Decode(*j, enroll);
  api::StartAnswer start;
  (void)api::Decode(*j, start);
  return 0;
}
