// The loopback bridge between the lock screen and the manager.
#include "base/json.h"
#include "base/loopback/body.h"
#include "managedlock/manager.h"

namespace tavrin::managedlock {

namespace {
constexpr const char* kOK = R"({"ok":true})";
}  // namespace

Status Manager::Listen(const Context& ctx) {
  if (server) return Fail("lock bridge is already listening");
  loopback::Options o;
  o.headerLimit = 4096;
  o.bodyLimit = 256;
  o.readHeaderTimeout = std::chrono::seconds(2);
  o.readTimeout = std::chrono::seconds(3);
  o.writeTimeout = std::chrono::seconds(5);
  o.log = logLine;
  auto srv = TAVRIN_TRY(loopback::Server::Open(o));
  {
    std::lock_guard lk(mu);
    url = srv->URL();
    session = srv->Session();
    Status st = publish();
    if (!st) {
      // Nothing will answer at that address; do not advertise it again.
      url.clear();
      session.clear();
      return st;  // srv goes out of scope: the listener is closed
    }
  }
  srv->Handle("/unlock",
              [this](const Context&, const loopback::Request& r) -> Result<loopback::Reply> {
                return handleUnlock(r);
              });
  srv->Handle("/presence",
              [this](const Context&, const loopback::Request& r) -> Result<loopback::Reply> {
                return handlePresence(r);
              });
  if (Status st = srv->Serve(ctx); !st) return st;
  server = std::move(srv);
  return Ok();
}

loopback::Reply Manager::handleUnlock(const loopback::Request& req) {
  auto v = loopback::DecodeFirstValue(req.body);
  std::string pin;
  if (!v || !json::Fields(*v, "unlock")("pin", pin).status() || pin.size() > kMaxPINBytes) {
    // Checked before TryPIN so an overlong PIN never costs a derivation.
    return loopback::Reply::Text(400, "invalid PIN");
  }
  if (!TryPIN(pin)) return loopback::Reply::Text(429, "PIN not accepted. Wait and try again.");
  return loopback::Reply::JSON(kOK);
}

loopback::Reply Manager::handlePresence(const loopback::Request& req) {
  auto v = loopback::DecodeFirstValue(req.body);
  std::string id;
  if (!v || !json::Fields(*v, "presence")("command_uuid", id).status()) {
    return loopback::Reply::Text(400, "invalid presence");
  }
  std::lock_guard lk(mu);
  if (!state.Locked || id != state.CommandUUID) return loopback::Reply::Text(409, "stale presence");
  lastPresence = clock();
  return loopback::Reply::JSON(kOK);
}

}  // namespace tavrin::managedlock
