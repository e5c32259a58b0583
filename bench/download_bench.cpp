// Artifact download through the daemon's own path: the agent API client
// streams the body into the executor's bounded, hashing file sink, exactly as
// a "software" command does, against the local server over loopback TLS.
// Reports the throughput and how much the process's resident memory grew at
// its peak while the download ran. bench/download.sh drives it.
//
//   download_bench enroll --enroll-file F --token-out T
//       enrolls once with the file's one-time token and keeps the agent token
//   download_bench run --base URL --token-file T --uuid U --package P --dir D
//       one measured download of deployment U (P: its package record as JSON)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "api/client.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "statefile/statefile.h"
#include "software/executor.h"
#include "software/package.h"

namespace {

using namespace tavrin;

// A kibibyte figure from /proc/self/status ("VmRSS", "VmHWM").
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Starts a new peak: the kernel sets VmHWM back to the current VmRSS.
bool resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// The machine does nothing here: what is measured is the download, the hash
// and the write. The bundle "appears" when Install runs so the run verifies.
struct NullDriver : software::Driver {
  software::Installed state;
  Result<software::Installed> Current(const Context&, const software::Package&) override {
    return state;
  }
  Result<bool> Install(const Context&, const software::Package& pkg, const std::string&) override {
    state = {pkg.Version, true};
    return false;
  }
  Result<bool> Remove(const Context&, const software::Package&) override { return false; }
  Status Verify(const Context&, const software::Package&, const std::string&) override {
    return Ok();
  }
};

std::map<std::string, std::string> flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}

int enroll(const std::map<std::string, std::string>& f) {
  auto text = fs::ReadFile(f.at("--enroll-file"), 1 << 16);
  if (!text) return std::fprintf(stderr, "download_bench: %s\n", text.error().Message().c_str()), 1;
  auto file = json::Parse(*text);
  if (!file || !file->is_object()) return std::fprintf(stderr, "download_bench: bad enrollment file\n"), 1;
  api::Client c((*file)["base_url"].get<std::string>());
  api::EnrollRequest req;
  req.EnrollmentToken = (*file)["enrollment_token"].get<std::string>();
  req.Platform = "macos";
  req.DeviceID = "download-bench";
  req.Hostname = "download-bench";
  req.OSName = "macos";
  auto r = c.Enroll(Context::Background(), req);
  if (!r) return std::fprintf(stderr, "download_bench: enroll: %s\n", r.error().Message().c_str()), 1;
  if (Status s = statefile::WriteAtomic(f.at("--token-out"), r->AgentToken, 0600); !s) {
    return std::fprintf(stderr, "download_bench: %s\n", s.error().Message().c_str()), 1;
  }
  return 0;
}

int run(const std::map<std::string, std::string>& f) {
  auto token = fs::ReadFile(f.at("--token-file"), 4096);
  auto pkgText = fs::ReadFile(f.at("--package"), 1 << 16);
  if (!token || !pkgText) return std::fprintf(stderr, "download_bench: cannot read inputs\n"), 1;
  auto pj = json::Parse(*pkgText);
  software::Package pkg;
  if (!pj || !software::Decode(*pj, pkg) || !pkg.Validate("macos")) {
    return std::fprintf(stderr, "download_bench: bad package record\n"), 1;
  }
  const std::string uuid = f.at("--uuid");

  api::Client client(f.at("--base"));
  client.SetAgentToken(*token);
  // The daemon has always checked in before it downloads: libcurl, OpenSSL
  // and the TLS session machinery are warm by then.
  if (auto w = client.Checkin(Context::Background(), api::CheckinRequest{}); !w) {
    return std::fprintf(stderr, "download_bench: check-in: %s\n", w.error().Message().c_str()), 1;
  }

  software::Executor ex;
  ex.Driver = std::make_shared<NullDriver>();
  ex.Download = [&client, uuid](const Context& ctx, software::Sink& sink) -> Status {
    return client.DownloadSoftware(ctx, uuid,
                                   [&sink](std::string_view chunk) { return sink.Write(chunk); });
  };
  ex.Allow = [](const Context&) -> Result<bool> { return true; };
  // Inside the package's window whatever the hour the benchmark runs at.
  ex.Now = [] { return FromUnix(1717581600); };
  ex.TempDir = f.at("--dir");

  const long rssBefore = statusKiB("VmRSS");
  const bool peakReset = resetPeak();
  const long hwmBefore = statusKiB("VmHWM");
  auto t0 = std::chrono::steady_clock::now();
  auto out = ex.Execute(Context::Background().WithTimeout(std::chrono::minutes(15)), pkg);
  auto t1 = std::chrono::steady_clock::now();
  const long hwmAfter = statusKiB("VmHWM");
  if (!out) {
    std::string why = out.error().Message();
    for (const Error* e = out.error().Cause(); e != nullptr; e = e->Cause()) why += ": " + e->Message();
    return std::fprintf(stderr, "download_bench: %s\n", why.c_str()), 1;
  }
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double mib = static_cast<double>(pkg.SizeBytes) / (1024.0 * 1024.0);
  // Without a peak reset the high-water mark may predate the download.
  const long base = peakReset ? rssBefore : hwmBefore;
  std::printf("RESULT seconds=%.3f mib=%.1f mibps=%.1f rss_before_kib=%ld peak_kib=%ld growth_kib=%ld\n",
              secs, mib, mib / secs, rssBefore, hwmAfter, hwmAfter - base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto f = flags(argc, argv);
  try {
    if (mode == "enroll") return enroll(f);
    if (mode == "run") return run(f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: missing option (%s)\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: download_bench enroll|run --flag value ...\n");
  return 2;
}
