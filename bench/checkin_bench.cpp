// The cost of one check-in cycle of the daemon's own code, tool time left
// out: the collectors hand over a fixed, realistic record (150 applications,
// four interfaces) so only what the daemon itself does is measured: building
// and encoding the request, TLS to the local management server on
// 127.0.0.1, decoding the answer, the status file. It also runs many cycles
// and reports the growth of private memory between the warm-up and the end.
//
// Usage: checkin_bench BIN_DIR [CYCLES]   (BIN_DIR holds tavrin-devserver and
// tavrin-device-helper)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/proc.h"
#include "helper/app.h"

using namespace tavrin;

namespace {

// Scans /proc/self/status for the first line that begins with key and parses the number after it,
// which the kernel gives in kB; strtol skips the padding between the colon and the digits. The key
// must carry its colon, as in "RssAnon:". Returns -1 if no line matches.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// RUSAGE_SELF counts only this process, so the forked server and the helper run by proc::Run stay
// out of the figure. Seconds and microseconds are summed separately, then the microseconds are
// scaled by 1e6.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A fixed record built once and handed back on every cycle, so no collection work is timed.
// Versions follow i % 7, i % 13, i; for example i = 20 gives "6.7.20".
api::Diagnostics cannedDiagnostics() {
  api::Diagnostics d;
  d.RecordedAt = "2026-12-15T10:00:00Z";
  d.SerialNumber = "C02BENCH0001";
  d.Architecture = "arm64";
  d.CPUCount = 8;
  // The optional must be engaged before push_back can go through the arrow operator; the same
  // holds for Network below.
  d.Applications.emplace();
  for (int i = 0; i < 150; ++i) {
    d.Applications->push_back({fmt::format("Application {}", i), fmt::format("{}.{}.{}", i % 7, i % 13, i),
                               "Example Publisher Ltd."});
  }
  d.ApplicationsStatus = "ok";
  d.ApplicationsRecordedAt = d.RecordedAt;
  d.Network.emplace();
  for (const char* n : {"en0", "en1", "utun0", "lo0"}) d.Network->push_back({n, 123456789, 98765432, 1024.5, 512.25});
  d.NetworkStatus = "ok";
  d.BrowserStatus = "disabled";
  return d;
}

// Owns the server process: when main returns, including the early error returns, it sends SIGTERM
// and then waits, so the child is reaped. In the forked child pid is 0 and the destructor does
// nothing.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: checkin_bench BIN_DIR [CYCLES]\n");
    return 2;
  }
  const std::string bin = argv[1];
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 10000;
  char tmpl[] = "/tmp/tavrin-checkin-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, and the result is copied into tmp.
  const std::string tmp = mkdtemp(tmpl);
  const std::string serverDir = tmp + "/server", enroll = tmp + "/enroll.json";
  const std::string base = tmp + "/Tavrin", state = base + "/device-helper";
  (void)fs::MkdirAll(base, 0755);

  Child server;
  server.pid = fork();
  // In the child, stdout and stderr go to /dev/null before exec. _exit(127) ends a failed exec
  // without running the parent's destructors or atexit handlers.
  if (server.pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl((bin + "/tavrin-devserver").c_str(), "tavrin-devserver", "--dir", serverDir.c_str(),
          "--enroll-file", enroll.c_str(), "--next-checkin", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls for the server's devserver.json for at most 400 × 50 ms = 20 s. It goes on even if that
  // time runs out, because reading the enrollment file below is what decides failure.
  for (int i = 0; i < 400 && access((serverDir + "/devserver.json").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Points certificate checks in this process at the dev server's CA, before the App that makes
  // the TLS connections is created.
  setenv("SSL_CERT_FILE", (serverDir + "/ca.pem").c_str(), 1);
  auto text = fs::ReadFile(enroll, 1 << 20);
  if (!text) {
    std::fprintf(stderr, "the local management server did not start\n");
    return 1;
  }
  proc::Options io;
  io.argv = {bin + "/tavrin-device-helper", "-import-enrollment", enroll, "-enrollment-sha256",
             crypto::Sha256Hex(*text), "-state-dir", state};
  io.timeout = std::chrono::seconds(60);
  auto imp = proc::Run(Context::Background(), io);
  if (!imp.ok()) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }

  helper::Options o;
  o.StatusPath = base + "/agent-status.json";
  o.StateDir = state;
  o.Platform = "macos";
  o.AgentVersion = "bench";
  o.Hostname = [] { return std::string("bench-mac"); };
  const api::Diagnostics diag = cannedDiagnostics();
  // Captures diag by reference and ignores both flags; each call returns a copy of the same canned
  // record.
  o.CollectDiagnostics = [&](const Context&, bool, bool) { return std::optional<api::Diagnostics>(diag); };
  o.CollectTelemetry = [](const Context&) {
    api::CheckinRequest r;
    r.OSVersion = "15.2";
    r.Model = "Mac16,1";
    r.BatteryLevel = 80;
    r.IsCharging = false;
    r.UptimeSeconds = 3600;
    r.DiskTotalBytes = 500'000'000'000;
    r.DiskFreeBytes = 200'000'000'000;
    r.MemoryTotalBytes = 16'000'000'000;
    r.LocationStatus = "disabled";
    return r;
  };
  auto app = helper::App::New(std::move(o));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().Message().c_str());
    return 1;
  }
  const auto ctx = Context::Background();
  // Ends the whole run at the first failed check-in, so the per-cycle figures only ever cover
  // successful cycles.
  auto cycle = [&] {
    auto r = (*app)->RunOnce(ctx);
    if (!r) {
      std::fprintf(stderr, "check-in failed: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
  };
  // Warm-up is min(500, cycles / 10): 10000 cycles give 500, 2000 give 200. Those cycles are left
  // out of both the timing and the memory baseline.
  const int warm = std::min(500, cycles / 10);
  for (int i = 0; i < warm; ++i) cycle();
  // The baseline is taken after the warm-up, so one-time allocations made in the first cycles
  // don't count as drift.
  const long anon0 = statusKiB("RssAnon:");
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = warm; i < cycles; ++i) cycle();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const long anon1 = statusKiB("RssAnon:");
  const int n = cycles - warm;
  std::printf("check-in cycles: %d measured after %d warm-up\n", n, warm);
  std::printf("  wall %.2f ms per cycle, daemon CPU %.2f ms per cycle (tool time excluded)\n",
              wall * 1000 / n, cpu * 1000 / n);
  std::printf("  private memory %ld KiB -> %ld KiB (drift %+ld KiB)\n", anon0, anon1, anon1 - anon0);
  std::printf("TABLE\tcheck-in cycle, daemon CPU (tool time excluded)\t%.2f ms\twall %.2f ms incl. TLS round trip\n",
              cpu * 1000 / n, wall * 1000 / n);
  // KiB are converted to MiB; a drift of 512 KiB prints as +0.50 MiB.
  std::printf("TABLE\tprivate memory drift over %d check-ins\t%+.2f MiB\tgoal < 1 MiB\n", cycles,
              (anon1 - anon0) / 1024.0);
  // The App is destroyed before its state directory is deleted.
  app->reset();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return 0;
}
