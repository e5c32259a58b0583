/*
 * Builds a fake device for end-to-end tests: a fake machine root and a local management server in
 * one folder. It enrolls the device through the server and the real daemon's import mode, and
 * reads back the command results the server recorded. Env, Enroll and Results dereference mac and
 * server, so only a device returned by a successful Start can use them.
 */
#include "tests/e2e/device.h"

#include <sys/stat.h>

#include "base/crypto.h"
#include "testing/testsupport.h"

namespace tavrin::e2e {

Result<FakeDevice> FakeDevice::Start(const std::string& dir, nlohmann::json machine,
                                     devserver::Options serverOptions) {
  FakeDevice d;
  d.mac = std::make_unique<testing::FakeMac>(dir + "/root", std::move(machine));
  d.support = d.mac->Path("/Library/Application Support/Tavrin");
  // The app reads the published files as the person at the screen.
  ::chmod(d.support.c_str(), 0755);
  d.state = d.support + "/device-helper";
  // A server folder that was left empty defaults to dir/server.
  if (serverOptions.dir.empty()) serverOptions.dir = dir + "/server";
  auto s = devserver::Server::Start(serverOptions);
  // On failure, the partly built device is dropped and the error names the local management
  // server.
  if (!s) return Fail(s.error().Prefix("local management server"));
  d.server = std::move(*s);
  return d;
}

std::map<std::string, std::string> FakeDevice::Env() const {
  return {{"TAVRIN_TEST_ROOT", mac->root()}, {"SSL_CERT_FILE", server->CAFile()}};
}

RunResult FakeDevice::Enroll(const std::string& file, json::Json request) const {
  request["write_to"] = file;
  auto issued = server->Call("POST", "/enrollments", request);
  // A failed issue is reported as status -1 with the server's message in err, and the daemon is
  // never run.
  if (!issued) return RunResult{.status = -1, .out = "", .err = issued.error().Message()};
  return RunProgram({Bin("tavrin-device-helper"), "--import-enrollment", file, "--enrollment-sha256",
                     crypto::Sha256Hex(testing::ReadFile(file)), "--state-dir", state},
                    Env());
}

std::vector<json::OJson> FakeDevice::Results(const std::string& uuid) const {
  std::vector<json::OJson> out;
  json::OJson all = server->Call("GET", "/results").value();  // kept alive for the loop
  for (const auto& r : all) {
    // Results are matched by command_uuid and kept in the order in which /results lists them.
    if (r["body"]["command_uuid"] == uuid) out.push_back(r["body"]);
  }
  return out;
}

}  // namespace tavrin::e2e
