#pragma once
// The local management server: a real HTTPS peer of the daemon on 127.0.0.1
// for tests and the demo. Test tool only; it never listens beyond loopback.
//
// It serves, over TLS with a test CA it creates in its folder:
//   agent API   POST /api/v1/mdm/agent/enroll | /checkin | /result
//               POST /api/v1/mdm/agent/software/<uuid>/start
//               GET  /api/v1/mdm/agent/software/<uuid>/artifact
//   support API POST /api/v1/mdm/support/<session id>/device
// It checks what the agent sends as strictly as a production server would
// (JSON types, required and unknown keys, bearer tokens, no token on enroll)
// and answers a malformed request with 400 and a refusal body, so wire
// mistakes show up in tests. It holds a workspace Ed25519 key, issues
// enrollment files, signs queued commands in both layouts, records every
// check-in, result, start request, download and support action, and keeps a
// JSON log of what it saw.
//
// It is driven through Admin(): in process, or as JSON over plain HTTP on
// 127.0.0.1 at AdminURL() (see README.md for every route). The same routes:
//   GET  /state                    addresses, workspace key, devices
//   POST /enrollments              issue an enrollment file (new device)
//   POST /commands                 queue a signed command
//   GET  /commands | /results | /checkins | /log
//   POST /faults, /faults/clear    fault switches (status, delay, drop, ...)
//   POST /restart                  agent API listener down, or up again with
//                                  its own or an untrusted certificate
//   POST /settings                 next_checkin_seconds, browser_history, allowed
//   POST /devices/<id>/delete      the device is gone (device_missing)
//   POST /software/<uuid>          {"allowed": bool}
//   GET  /support/<id>             the technician's view of a session
//   POST /support/<id>/confirm | /status | /events

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace tavrin::devserver {

struct Options {
  std::string dir;            // CA, certificates, workspace key, log; created if missing
  uint16_t port = 0;          // agent API (TLS); 0 = chosen by the system
  uint16_t adminPort = 0;     // admin interface (plain HTTP); 0 = chosen
  bool adminHTTP = true;      // serve the admin interface over HTTP
  std::string logPath;        // JSON lines; empty = <dir>/devserver-log.jsonl
  int64_t nextCheckinSeconds = 60;
  std::string workspace = "Development workspace";
  bool echo = false;          // also print every log event on standard output
};

class Server {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string URL() const;       // https://127.0.0.1:<port>
  std::string AdminURL() const;  // http://127.0.0.1:<port>, empty when not served
  uint16_t AdminPort() const;
  std::string CAFile() const;    // for SSL_CERT_FILE
  std::string KeyID() const;
  std::string PublicKeyB64() const;

  // One admin operation; returns the HTTP status and the JSON answer.
  std::pair<int, json::OJson> Admin(std::string_view method, std::string_view path,
                                    const json::Json& body = json::Json::object());
  // Convenience for tests: the answer of a successful admin operation.
  [[nodiscard]] Result<json::OJson> Call(std::string_view method, std::string_view path,
                                         const json::Json& body = json::Json::object());

  void Stop();

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::devserver
