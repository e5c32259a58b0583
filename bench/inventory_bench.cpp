// The inventory collector's own work per check-in, with the tools' output
// replayed from memory so that tool start-up and run time are left out:
//  - cold: a new collector, so every section is parsed (1000 applications,
//    20 interfaces, 32 browser profiles of 50 rows each);
//  - warm: the same collector a minute later (applications and browsers from
//    the cache, network counters and rates anew);
//  - the encoded size of the record with 1000 applications (counter
//    "encoded_bytes").

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "diagnostics/collector.h"

namespace {

using namespace tavrin;
using namespace tavrin::diagnostics;

// Recorded tool output, built once. Application names use (i * 7919) % 1000 while paths use i, so
// i = 1 gives name 0919 with path 0001. Every entry but the last gets a trailing comma so the JSON
// stays valid.
struct Outputs {
  std::string ioreg, profiler, netstat, history;
  Outputs() {
    ioreg = "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000220, registered>\n    {\n"
            "      \"IOPlatformSerialNumber\" = \"C02FK3ZXMD6T\"\n      \"model\" = <\"MacBookPro18,3\">\n    }\n";
    profiler = "{\n  \"SPApplicationsDataType\" : [\n";
    for (int i = 0; i < 1000; ++i) {
      profiler += fmt::format(
          "    {{\n      \"_name\" : \"Application {:04}\",\n      \"arch_kind\" : \"arch_arm_i64\",\n"
          "      \"lastModified\" : \"2024-05-01T10:00:00Z\",\n      \"obtained_from\" : \"identified_developer\",\n"
          "      \"path\" : \"/Applications/Application {:04}.app\",\n      \"version\" : \"{}.{}.{}\"\n    }}{}\n",
          (i * 7919) % 1000, i, i % 13, i % 7, i, i + 1 < 1000 ? "," : "");
    }
    profiler += "  ]\n}\n";
    netstat = "Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll\n";
    for (int i = 0; i < 20; ++i) {
      // Two rows per interface, a link row with a MAC and an address row, so 20 interfaces give 40
      // rows.
      netstat += fmt::format("en{:<7} 1500  <Link#{:<4}>   a4:83:e7:5c:21:{:02x} {:>9} 0 {:>11} {:>8} 0 {:>11} 0\n", i,
                             i + 1, i, 1000 + i, 123456789 + i, 2000 + i, 98765432 + i);
      netstat += fmt::format("en{:<7} 1500  192.168.{}     192.168.{}.23     {:>9} - {:>11} {:>8} - {:>11} -\n", i, i,
                             i, 1000 + i, 123456789 + i, 2000 + i, 98765432 + i);
    }
    history = "[";
    // Fifty history rows as a JSON array, joined by comma and newline.
    for (int i = 0; i < 50; ++i) {
      history += fmt::format(R"({}{{"url":"https://site{}.example/path/{}?q=secret","visited_at":"2026-12-15 08:{:02}:00"}})",
                             i ? ",\n" : "", i, i, i);
    }
    history += "]";
  }
};

// A function-local static: the strings are built on the first call and reused afterwards.
const Outputs& outputs() {
  static Outputs o;
  return o;
}

// Sources that parse recorded output instead of running the tools.
struct ReplaySources : Sources {
  // Parses on every call, so the parsing cost is part of each collection.
  ApplicationsSection Applications(const Context&) override {
    auto sec = ParseApplications(outputs().profiler);
    sec.Serial = ParseSerial(outputs().ioreg);
    return sec;
  }
  NetworkSection Network(const Context&) override { return {ParseNetstat(outputs().netstat), kAvailable}; }
  BrowserSection Browser(const Context&, Time now) override {
    BrowserSection sec;
    // The same 50 rows are parsed for each of 32 profiles, 1600 visits in all. They are sorted
    // newest first, with the stable sort keeping rows of equal time in order, and then cut to
    // kMaxVisits.
    for (int p = 0; p < 32; ++p) {
      auto rows = ParseHistoryRows(outputs().history);
      BrowserProfile profile{"Chrome", fmt::format("Profile {}", p), "", HistoryKind::Chromium};
      auto v = VisitsFromRows(profile, *rows, now);
      sec.Visits.insert(sec.Visits.end(), v.begin(), v.end());
    }
    std::stable_sort(sec.Visits.begin(), sec.Visits.end(),
                     [](const auto& a, const auto& b) { return a.VisitedAt > b.VisitedAt; });
    if (sec.Visits.size() > kMaxVisits) sec.Visits.resize(kMaxVisits);
    sec.Status = kAvailable;
    return sec;
  }
};

// A fixed clock, so visit ages and cache decisions repeat from run to run.
const Time kNow = FromUnix(1797325200);  // 2026-12-15 09:00:00 UTC

// A fresh collector in each iteration leaves nothing cached. The counter reports the encoded size
// from the last iteration.
void BM_CollectCold(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    Collector c(std::make_unique<ReplaySources>());
    Diagnostics d = c.Collect(Context::Background(), true, false, kNow);
    bytes = json::DumpCompact(ToJson(d).value()).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CollectCold)->Unit(benchmark::kMillisecond);

void BM_CollectWarm(benchmark::State& state) {
  Collector c(std::make_unique<ReplaySources>());
  (void)c.Collect(Context::Background(), true, false, kNow);
  Time t = kNow;
  for (auto _ : state) {
    t += std::chrono::seconds(1);  // stays within both cache periods
    Diagnostics d = c.Collect(Context::Background(), true, false, t);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_CollectWarm)->Unit(benchmark::kMillisecond);

// One collection outside the loop, then only the JSON encoding is timed.
void BM_EncodeThousandApplications(benchmark::State& state) {
  Collector c(std::make_unique<ReplaySources>());
  Diagnostics d = c.Collect(Context::Background(), true, false, kNow);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = json::DumpCompact(ToJson(d).value()).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["applications"] = static_cast<double>(d.Applications.size());
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeThousandApplications)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
