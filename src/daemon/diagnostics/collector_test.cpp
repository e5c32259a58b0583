#include "diagnostics/collector.h"

#include <gtest/gtest.h>

#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"

namespace tavrin::diagnostics {
namespace {

using namespace std::chrono_literals;

// Sections on demand, counting how often each was taken.
struct FakeSources : Sources {
  ApplicationsSection apps{{{"Safari", "17.5", ""}}, "available", "C02TEST"};
  NetworkSection net{{{"en0", 1000, 500, {}, {}}}, "available"};
  BrowserSection browser{{{"Chrome", "Default", "https://a.example", "2026-01-01T00:00:00Z"}},
                         "available"};
  int appCalls = 0, netCalls = 0, browserCalls = 0;
  Time browserNow{};

  ApplicationsSection Applications(const Context&) override {
    ++appCalls;
    return apps;
  }
  NetworkSection Network(const Context&) override {
    ++netCalls;
    return net;
  }
  BrowserSection Browser(const Context&, Time now) override {
    ++browserCalls;
    browserNow = now;
    return browser;
  }
};

// A collector over fake sources.
struct Rig {
  Rig() {
    auto f = std::make_unique<FakeSources>();
    src = f.get();
    collector = std::make_unique<Collector>(std::move(f));
  }
  Diagnostics collect(Time at, bool browser = true, bool force = false) {
    return collector->Collect(Context::Background(), browser, force, at);
  }
  FakeSources* src;
  std::unique_ptr<Collector> collector;
  Time t0 = FromUnix(1765000000);
};

struct CollectorTest : ::testing::Test, Rig {};

TEST_F(CollectorTest, FirstCallTakesEverySectionAndFillsTheRecord) {
  auto d = collect(t0);
  EXPECT_EQ(src->appCalls, 1);
  EXPECT_EQ(src->browserCalls, 1);
  EXPECT_EQ(src->browserNow, t0);
  EXPECT_EQ(d.RecordedAt, "2025-12-06T05:46:40Z");
  EXPECT_EQ(d.SerialNumber, "C02TEST");
  EXPECT_EQ(d.Architecture, Architecture());
  EXPECT_GE(d.CpuCount, 1);
  EXPECT_EQ(d.ApplicationsStatus, "available");
  EXPECT_EQ(d.ApplicationsRecordedAt, d.RecordedAt);
  EXPECT_EQ(d.BrowserStatus, "available");
  EXPECT_EQ(d.BrowserRecordedAt, d.RecordedAt);
  ASSERT_EQ(d.Network.size(), 1u);
  EXPECT_FALSE(d.Network[0].ReceiveBytesPerSecond.has_value());
  EXPECT_FALSE(d.Network[0].SendBytesPerSecond.has_value());
}

TEST_F(CollectorTest, ApplicationsAreKeptForAnHourUnlessForced) {
  collect(t0);
  src->apps.Apps = {{"Numbers", "14.0", ""}};
  auto d = collect(t0 + 60s);
  EXPECT_EQ(src->appCalls, 1);
  EXPECT_EQ(d.Applications[0].Name, "Safari");
  EXPECT_EQ(d.ApplicationsRecordedAt, FormatRFC3339(t0));

  d = collect(t0 + 3600s);  // exactly an hour: still cached
  EXPECT_EQ(src->appCalls, 1);

  d = collect(t0 + 3601s);
  EXPECT_EQ(src->appCalls, 2);
  EXPECT_EQ(d.Applications[0].Name, "Numbers");
  EXPECT_EQ(d.ApplicationsRecordedAt, FormatRFC3339(t0 + 3601s));

  d = collect(t0 + 3661s, true, /*force=*/true);  // a minute old, forced
  EXPECT_EQ(src->appCalls, 3);
  EXPECT_EQ(d.ApplicationsRecordedAt, FormatRFC3339(t0 + 3661s));
}

TEST_F(CollectorTest, BrowserCacheAndPolicyFlag) {
  collect(t0);
  collect(t0 + 900s);
  EXPECT_EQ(src->browserCalls, 1);
  collect(t0 + 901s);
  EXPECT_EQ(src->browserCalls, 2);

  auto d = collect(t0 + 902s, /*browser=*/false);
  EXPECT_EQ(src->browserCalls, 2);
  EXPECT_TRUE(d.Browser.empty());
  EXPECT_EQ(d.BrowserStatus, "disabled");
  EXPECT_EQ(d.BrowserRecordedAt, d.RecordedAt);

  // Turned back on: taken at once although the last take is recent.
  d = collect(t0 + 903s, /*browser=*/true);
  EXPECT_EQ(src->browserCalls, 3);
  EXPECT_EQ(d.BrowserStatus, "available");
  ASSERT_EQ(d.Browser.size(), 1u);

  collect(t0 + 904s, true, /*force=*/true);
  EXPECT_EQ(src->browserCalls, 4);
}

TEST_F(CollectorTest, NetworkRates) {
  struct Case {
    const char* name;
    Time::duration gap;
    uint64_t rx, tx;  // second call's counters (first: 1000, 500)
    std::optional<double> rxRate, txRate;
  } cases[] = {
      {"sixty seconds, +6000 received", 60s, 7000, 500, 100.0, 0.0},
      {"one second", 1s, 1100, 600, 100.0, 100.0},
      {"one hour", 3600s, 4600, 500, 1.0, 0.0},
      {"half a second", 500ms, 7000, 600, {}, {}},
      {"same instant", 0s, 7000, 600, {}, {}},
      {"over an hour", 3601s, 7000, 600, {}, {}},
      {"received went down", 60s, 999, 600, {}, {}},
      {"sent went down", 60s, 7000, 499, {}, {}},
      {"clock went back", -60s, 7000, 600, {}, {}},
  };
  for (const auto& c : cases) {
    Rig fresh;
    fresh.collect(t0);
    fresh.src->net.Interfaces[0].ReceivedBytes = c.rx;
    fresh.src->net.Interfaces[0].SentBytes = c.tx;
    auto d = fresh.collect(t0 + c.gap);
    ASSERT_EQ(d.Network.size(), 1u);
    EXPECT_EQ(d.Network[0].ReceiveBytesPerSecond, c.rxRate) << c.name;
    EXPECT_EQ(d.Network[0].SendBytesPerSecond, c.txRate) << c.name;
  }
}

TEST_F(CollectorTest, InterfacesComeAndGo) {
  collect(t0);
  src->net.Interfaces = {{"en0", 2000, 1500, {}, {}}, {"utun3", 10, 10, {}, {}}};
  auto d = collect(t0 + 10s);
  EXPECT_EQ(d.Network[0].ReceiveBytesPerSecond, 100.0);
  EXPECT_FALSE(d.Network[1].ReceiveBytesPerSecond.has_value());  // new: no rate yet

  // en0 gone for one call is forgotten: its return has no rate.
  src->net.Interfaces = {{"utun3", 20, 20, {}, {}}};
  d = collect(t0 + 20s);
  EXPECT_EQ(d.Network[0].ReceiveBytesPerSecond, 1.0);
  src->net.Interfaces = {{"en0", 3000, 2500, {}, {}}};
  d = collect(t0 + 30s);
  EXPECT_FALSE(d.Network[0].ReceiveBytesPerSecond.has_value());

  // A failed netstat is unavailable and leaves no counters behind.
  src->net = {{}, "unavailable"};
  d = collect(t0 + 40s);
  EXPECT_EQ(d.NetworkStatus, "unavailable");
  EXPECT_TRUE(d.Network.empty());
}

TEST_F(CollectorTest, SerialIsCutTo255) {
  src->apps.Serial = std::string(300, 'X');
  EXPECT_EQ(collect(t0).SerialNumber, std::string(255, 'X'));
}

TEST(DiagnosticsJSON, KeyOrderAndOmissions) {
  Diagnostics d;
  d.RecordedAt = "2026-01-02T03:04:05Z";
  d.Architecture = "amd64";
  d.CpuCount = 2;
  d.Applications = {{"Safari", "17.5", ""}, {"Tool", "", "Example Inc."}};
  d.ApplicationsStatus = "available";
  d.ApplicationsRecordedAt = "2026-01-02T03:00:00Z";
  d.Network = {{"en0", 7000, 500, 100.0, 0.0}, {"utun0", 1, 2, {}, {}}};
  d.NetworkStatus = "available";
  d.BrowserStatus = "disabled";
  d.BrowserRecordedAt = "2026-01-02T03:04:05Z";
  EXPECT_EQ(json::DumpCompact(ToJson(d).value()),
            R"({"recorded_at":"2026-01-02T03:04:05Z","architecture":"amd64","cpu_count":2,)"
            R"("applications":[{"name":"Safari","version":"17.5"},{"name":"Tool","publisher":"Example Inc."}],)"
            R"("applications_status":"available","applications_recorded_at":"2026-01-02T03:00:00Z",)"
            R"("network":[{"name":"en0","received_bytes":7000,"sent_bytes":500,)"
            R"("receive_bytes_per_second":100,"send_bytes_per_second":0},)"
            R"({"name":"utun0","received_bytes":1,"sent_bytes":2}],"network_status":"available",)"
            R"("browser":[],"browser_status":"disabled","browser_recorded_at":"2026-01-02T03:04:05Z"})");
  d.SerialNumber = "C02X";
  d.Browser = {{"Safari", "Safari", "https://a.example", "2026-01-02T03:04:00Z"}};
  auto j = ToJson(d).value();
  EXPECT_EQ(std::next(j.begin())->get<std::string>(), "C02X");
  EXPECT_EQ(json::DumpCompact(j["browser"]),
            R"([{"browser":"Safari","profile":"Safari","url":"https://a.example","visited_at":"2026-01-02T03:04:00Z"}])");
}

// The whole road with the fake machine's tools.
TEST(ToolSourcesTest, CollectsFromTheFakeMachine) {
  tavrin::testing::TempDir dir;
  auto machine = tavrin::testing::FakeMac::DefaultMachine();
  machine["hardware"] = {{"serial_number", "C02FAKE0001"}};
  machine["applications"] = nlohmann::json::parse(R"([
    {"name": "zsh helper", "version": "1"}, {"name": "Safari", "version": "17.5"}, {"name": "  "}])");
  machine["network"] = nlohmann::json::parse(R"([
    {"name": "lo0", "ibytes": 10, "obytes": 10, "addresses": [{"network": "127", "address": "127.0.0.1"}]},
    {"name": "en0", "mac": "a4:83:e7:00:00:01", "ibytes": 100000, "obytes": 5000,
     "addresses": [{"network": "10.0.0", "address": "10.0.0.5"}, {"network": "fe80::", "address": "fe80::1"}]},
    {"name": "utun2", "ibytes": 300, "obytes": 400}])");
  tavrin::testing::FakeMac mac(dir.path(), machine);
  Collector c(std::make_unique<ToolSources>(platform::WithRoot(mac.root())));
  Time t0 = Now();

  auto d = c.Collect(Context::Background(), true, false, t0);
  EXPECT_EQ(d.SerialNumber, "C02FAKE0001");
  ASSERT_EQ(d.Applications.size(), 2u);
  EXPECT_EQ(d.Applications[0].Name, "Safari");
  EXPECT_EQ(d.ApplicationsStatus, "available");
  ASSERT_EQ(d.Network.size(), 2u);
  EXPECT_EQ(d.Network[0].Name, "en0");
  EXPECT_EQ(d.Network[1].Name, "utun2");
  EXPECT_EQ(d.Network[1].ReceivedBytes, 300u);
  EXPECT_EQ(d.NetworkStatus, "available");
  EXPECT_EQ(d.BrowserStatus, "no_profiles");

  machine["network"][1]["ibytes"] = 106000;
  machine["faults"]["/usr/sbin/system_profiler"] = {{"exit", 1}, {"stdout", "{\"SPApplicationsDataType\": ["}};
  machine["faults"]["/usr/sbin/ioreg"] = {{"exit", 1}};
  mac.SetMachine(machine);
  d = c.Collect(Context::Background(), true, true, t0 + 60s);
  EXPECT_EQ(d.Network[0].ReceiveBytesPerSecond, 100.0);
  EXPECT_EQ(d.Network[0].SendBytesPerSecond, 0.0);
  EXPECT_EQ(d.ApplicationsStatus, "unavailable");
  EXPECT_TRUE(d.Applications.empty());
  EXPECT_EQ(d.SerialNumber, "");

  machine["faults"]["/usr/sbin/netstat"] = {{"exit", 0}, {"stdout", "Name Mtu Network Address Ipkts Ierrs Ibytes\n"}};
  mac.SetMachine(machine);
  d = c.Collect(Context::Background(), true, false, t0 + 120s);
  EXPECT_EQ(d.NetworkStatus, "available");  // readable output without the columns
  EXPECT_TRUE(d.Network.empty());

  machine["faults"]["/usr/sbin/netstat"] = {{"exit", 1}};
  mac.SetMachine(machine);
  d = c.Collect(Context::Background(), true, false, t0 + 180s);
  EXPECT_EQ(d.NetworkStatus, "unavailable");
}

}  // namespace
}  // namespace tavrin::diagnostics
