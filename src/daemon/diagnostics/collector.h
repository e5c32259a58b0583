#pragma once
// The inventory collector: gathers the diagnostics record at each check-in,
// keeps the slow sections between check-ins (applications for an hour,
// browsers for 15 minutes) and derives network rates from the counters of
// the previous call.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/paths.h"
#include "base/timefmt.h"
#include "diagnostics/browser.h"
#include "diagnostics/parse.h"
#include "diagnostics/records.h"

namespace tavrin::diagnostics {

struct NetworkSection {
  std::vector<NetworkInterface> Interfaces;
  std::string Status;  // kAvailable or kUnavailable
};

// Where the sections come from. Each call takes its section afresh and never
// fails: a failed source is reported through the section's status.
class Sources {
 public:
  virtual ~Sources() = default;
  // Applications and the hardware serial number.
  virtual ApplicationsSection Applications(const Context& ctx) = 0;
  virtual NetworkSection Network(const Context& ctx) = 0;
  virtual BrowserSection Browser(const Context& ctx, Time now) = 0;
};

// The machine's own tools: ioreg (5 s), system_profiler (30 s), netstat (5 s)
// and the SQLite shell over the profiles found below the users folder.
class ToolSources : public Sources {
 public:
  explicit ToolSources(platform::Paths paths, BrowserLimits limits = {});
  ApplicationsSection Applications(const Context& ctx) override;
  NetworkSection Network(const Context& ctx) override;
  BrowserSection Browser(const Context& ctx, Time now) override;

 private:
  platform::Paths paths_;
  BrowserLimits limits_;
};

// Fills the rates of `current` from the counters taken elapsedSeconds earlier:
// only for an interface present in both, only when 1 <= elapsed <= 3600, and
// only when neither counter went down (an interface reset). Otherwise the
// rates stay absent.
void ApplyRates(std::vector<NetworkInterface>& current,
                const std::map<std::string, NetworkInterface>& previous, double elapsedSeconds);

// The processor architecture this program was built for ("amd64", "arm64").
std::string Architecture();
// Logical processors available to this process.
int CPUCount();

// One per daemon, used by the check-in loop only (no lock; not to be shared
// between tasks). The cache lives in memory only.
class Collector {
 public:
  // Uses the machine's tools from the paths table.
  Collector();
  explicit Collector(std::unique_ptr<Sources> sources);

  // A new record; never fails. `force` retakes the applications and browser
  // sections; with browserHistory off the browser section is empty and
  // "disabled".
  Diagnostics Collect(const Context& ctx, bool browserHistory, bool force);
  // The same with the current time given.
  Diagnostics Collect(const Context& ctx, bool browserHistory, bool force, Time now);

 private:
  std::unique_ptr<Sources> sources_;

  std::vector<Application> apps;
  std::string appsStatus;
  std::string serial;
  Time appsAt = kZeroTime;

  std::vector<BrowserVisit> visits;
  std::string browserStatus;
  Time browserAt = kZeroTime;

  std::map<std::string, NetworkInterface> previous;
  Time networkAt = kZeroTime;
};

}  // namespace tavrin::diagnostics
