// Files and bodies that cross the line between processes on the computer:
// request bodies on the daemon's local endpoints (any local process can send
// them), the state files as the daemon reads them back, and the status, lock
// and support files as the desktop app reads them.
#include <cstdint>
#include <string_view>

#include "app/lock/lockstate.h"
#include "app/shell/agentstatus.h"
#include "app/support/desktopstate.h"
#include "base/loopback/body.h"
#include "desktop/records.h"
#include "managedlock/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = loopback::DecodeFirstValue(text)) {
    desktop::Offer offer;
    (void)desktop::Decode(*v, offer);
    desktop::Notice notice;
    (void)desktop::Decode(*v, notice);
  }
  if (auto s = managedlock::ParseState(text)) (void)managedlock::MarshalState(*s);
  (void)app::shell::DecodeAgentStatus(text);
  (void)app::lock::DecodeLockState(text);
  (void)app::support::DecodeDesktopState(text);
  return 0;
}
