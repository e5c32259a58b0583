#pragma once
// The common ground of the daemon's end-to-end tests: a fake Mac laid out in
// a temporary folder, the local management server over TLS beside it, and an
// enrollment file imported with the real daemon's import mode.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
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

  // Every result the server recorded for the command (their bodies), in the
  // order they arrived.
  std::vector<json::OJson> Results(const std::string& uuid) const;
};

// A test fixture with one enrolled fake device per test; the shortcuts
// name its parts as the tests use them.
class EnrolledDeviceTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FakeDevice dev;
  testing::FakeMac* mac = nullptr;
  devserver::Server* server = nullptr;
  std::string state;

  void SetUp() override {
    auto d = FakeDevice::Start(dir.path());
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    dev = std::move(*d);
    mac = dev.mac.get();
    server = dev.server.get();
    state = dev.state;
    auto r = dev.Enroll(dir / "enroll.json");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::map<std::string, std::string> env() const { return dev.Env(); }

  std::vector<json::OJson> results(const std::string& uuid) const { return dev.Results(uuid); }
  // "<status> <message>" of the command's one result, or how many there were.
  std::string outcome(const std::string& uuid) const {
    auto rs = results(uuid);
    if (rs.size() != 1) return fmt::format("{} results", rs.size());
    return rs[0]["status"].get<std::string>() + " " + rs[0].value("message", "");
  }
};

}  // namespace tavrin::e2e
