#include "diagnostics/collector.h"

#include <sched.h>

#include <thread>

#include "diagnostics/command.h"
#include "diagnostics/text.h"

namespace tavrin::diagnostics {
namespace {

using namespace std::chrono_literals;

constexpr auto kAppsFor = std::chrono::seconds(3600);
constexpr auto kBrowserFor = std::chrono::seconds(900);

}  // namespace

ToolSources::ToolSources(platform::Paths paths, BrowserLimits limits)
    : paths_(std::move(paths)), limits_(limits) {}

ApplicationsSection ToolSources::Applications(const Context& ctx) {
  std::string serial;
  if (auto out = CommandOutput(ctx, 5s, {paths_.ioreg, "-rd1", "-c", "IOPlatformExpertDevice"})) {
    serial = ParseSerial(*out);
  }
  ApplicationsSection sec;
  auto out = CommandOutput(ctx, 30s,
                           {paths_.systemProfiler, "-json", "-detailLevel", "mini",
                            "SPApplicationsDataType"});
  if (out) {
    sec = ParseApplications(*out);
  } else {
    sec.Status = kUnavailable;
  }
  sec.Serial = std::move(serial);
  return sec;
}

NetworkSection ToolSources::Network(const Context& ctx) {
  NetworkSection sec;
  auto out = CommandOutput(ctx, 5s, {paths_.netstat, "-ibn"});
  if (!out) {
    sec.Status = kUnavailable;
    return sec;
  }
  sec.Interfaces = ParseNetstat(*out);
  sec.Status = kAvailable;
  return sec;
}

BrowserSection ToolSources::Browser(const Context& ctx, Time now) {
  return CollectBrowser(ctx, paths_.sqlite3, DiscoverProfiles(paths_.users), now, limits_);
}

void ApplyRates(std::vector<NetworkInterface>& current,
                const std::map<std::string, NetworkInterface>& previous, double elapsedSeconds) {
  for (auto& n : current) {
    n.ReceiveBytesPerSecond.reset();
    n.SendBytesPerSecond.reset();
    auto it = previous.find(n.Name);
    if (it == previous.end()) continue;
    const auto& p = it->second;
    if (!(elapsedSeconds >= 1.0 && elapsedSeconds <= 3600.0)) continue;
    if (n.ReceivedBytes < p.ReceivedBytes || n.SentBytes < p.SentBytes) continue;
    n.ReceiveBytesPerSecond = static_cast<double>(n.ReceivedBytes - p.ReceivedBytes) / elapsedSeconds;
    n.SendBytesPerSecond = static_cast<double>(n.SentBytes - p.SentBytes) / elapsedSeconds;
  }
}

std::string Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

int CPUCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

Collector::Collector() : Collector(std::make_unique<ToolSources>(platform::Get())) {}

Collector::Collector(std::unique_ptr<Sources> sources) : sources_(std::move(sources)) {}

Diagnostics Collector::Collect(const Context& ctx, bool browserHistory, bool force) {
  return Collect(ctx, browserHistory, force, Now());
}

Diagnostics Collector::Collect(const Context& ctx, bool browserHistory, bool force, Time now) {
  if (force || IsZero(appsAt) || now - appsAt > kAppsFor) {
    ApplicationsSection sec = sources_->Applications(ctx);
    apps = std::move(sec.Apps);
    appsStatus = std::move(sec.Status);
    serial = std::move(sec.Serial);
    appsAt = now;
  }

  if (!browserHistory) {
    visits.clear();
    browserStatus = kDisabled;
    browserAt = now;
  } else if (force || browserStatus == kDisabled || IsZero(browserAt) ||
             now - browserAt > kBrowserFor) {
    BrowserSection sec = sources_->Browser(ctx, now);
    visits = std::move(sec.Visits);
    browserStatus = std::move(sec.Status);
    browserAt = now;
  }

  NetworkSection net = sources_->Network(ctx);
  for (auto& n : net.Interfaces) n.Name = CutText(n.Name);
  if (!IsZero(networkAt)) {
    double elapsed = std::chrono::duration<double>(now - networkAt).count();
    ApplyRates(net.Interfaces, previous, elapsed);
  }
  previous.clear();
  for (const auto& n : net.Interfaces) previous[n.Name] = n;
  networkAt = now;

  Diagnostics d;
  d.RecordedAt = FormatRFC3339(now);
  d.SerialNumber = CutText(serial);
  d.Architecture = Architecture();
  d.CpuCount = CPUCount();
  d.Applications = apps;
  d.ApplicationsStatus = appsStatus;
  d.ApplicationsRecordedAt = FormatRFC3339(appsAt);
  d.Network = std::move(net.Interfaces);
  d.NetworkStatus = std::move(net.Status);
  d.Browser = visits;
  d.BrowserStatus = browserStatus;
  d.BrowserRecordedAt = FormatRFC3339(browserAt);
  return d;
}

}  // namespace tavrin::diagnostics
