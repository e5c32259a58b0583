#pragma once
// The common ground of the daemon's end-to-end tests: a fake Mac laid out in
// a temporary folder, the local management server over TLS beside it, and an
// enrollment file imported with the real daemon's import mode.

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "testing/fakemac/fakemac.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::e2e {

struct FakeDevice {
  std::unique_ptr<testing::FakeMac> mac;
  std::unique_ptr<devserver::Server> server;
  std::string support;  // the published files' folder, mode 0755 as installed
  std::string state;    // the daemon's state folder inside it

  // Lays out the machine in dir/root and starts the server in dir/server
  // (serverOptions.dir is filled in when empty).
  [[nodiscard]] static Result<FakeDevice> Start(const std::string& dir,
                                                nlohmann::json machine = testing::FakeMac::DefaultMachine(),
                                                devserver::Options serverOptions = {});

  // What the daemon needs to find the fake machine and trust the server.
  std::map<std::string, std::string> Env() const;

  // Issues an enrollment file into `file` (further fields of the request in
  // `request`) and imports it with the daemon's import mode.
  [[nodiscard]] RunResult Enroll(const std::string& file, json::Json request = json::Json::object()) const;
};

}  // namespace tavrin::e2e
