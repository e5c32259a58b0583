/*
 * Implements the daemon's two entry modes. RunImport requires root, secures the state directory
 * and queues an enrollment file for the running agent. RunAgent secures and locks the state
 * directory, decides between armed and dry-run, and builds the helper App with its callbacks and
 * paths. It then runs one check-in or the full service, releasing the state lock before returning
 * 0. Any failure goes through Fatal, which logs and exits with status 1.
 */
#include "modes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "diagnostics/collector.h"
#include "enrollment/enrollment.h"
#include "helper/app.h"
#include "managedlock/manager.h"
#include "service/service.h"
#include "statefile/statefile.h"

namespace tavrin::daemon {

void Fatal(const std::string& message) {
  log::Line(message);
  std::exit(1);
}

int RunImport(const Options& o) {
  if (::geteuid() != 0) Fatal("Administrator approval is required.");
  if (!config::SecureStateDir(o.stateDir)) Fatal("Cannot access the agent configuration.");
  Status s = enrollment::Queue(o.importEnrollment, o.enrollmentSHA256, o.stateDir, kPlatform);
  if (!s) Fatal(s.error().Message());
  std::printf("Enrollment imported. The background agent will connect shortly.\n");
  std::fflush(stdout);
  return 0;
}

namespace {

std::string installPath(const Options& o) {
  return o.install.empty() ? fs::Join(o.stateDir, "install.json") : o.install;
}

// Precedence: -dry-run beats everything, -arm beats the install file, and an install file that
// fails to load means dry-run.
bool resolveArmed(const Options& o) {
  if (o.dryRun) return false;
  if (o.arm) return true;
  auto c = config::LoadInstallConfig(installPath(o));
  return c && c->Armed;
}

}  // namespace

int RunAgent(const Options& o) {
  if (!config::SecureStateDir(o.stateDir)) Fatal("Cannot secure the agent configuration directory.");
  // The lock object lives until the reset() at the end of either path.
  auto lock = statefile::Lock(o.stateDir);
  if (!lock) Fatal("Cannot open agent state: " + lock.error().Message());

  bool armed = resolveArmed(o);
  log::Line(armed ? "mode: ARMED (destructive wipe enabled)"
                  : "mode: DRY-RUN (no accounts will be deleted)");

  // One collector for the life of the process: it keeps its caches.
  auto collector = std::make_shared<diagnostics::Collector>();

  helper::Options ho;
  ho.EnsureLockUI = [](const Context& ctx) { return managedlock::EnsureUI(ctx); };
  ho.CollectDiagnostics = [collector](const Context& ctx, bool browser, bool force) {
    return std::optional<api::Diagnostics>(diagnostics::ToWire(collector->Collect(ctx, browser, force)));
  };
  // The status file goes in the parent of the state directory, not inside it.
  ho.StatusPath = fs::Join(fs::Dir(o.stateDir), "agent-status.json");
  ho.StateDir = o.stateDir;
  ho.InstallPath = installPath(o);
  ho.Platform = kPlatform;
  ho.AgentVersion = kVersion;
  ho.DryRun = !armed;
  ho.OverrideKeyB64 = kCommandPublicKeyB64;
  ho.Log = log::Default();

  auto app = helper::App::New(std::move(ho));
  if (!app) Fatal("init: " + app.error().Message());

  // -once runs a single check-in and logs the server's next interval instead of starting the
  // service.
  if (o.once) {
    auto interval = (*app)->RunOnce(Context::Background());
    if (!interval) Fatal("checkin: " + interval.error().Message());
    log::Printf("single check-in complete; server next_checkin={}s", *interval);
    lock->reset();
    return 0;
  }
  Status s = service::Run([&](const Context& ctx) { return (*app)->Run(ctx); });
  if (!s) Fatal("service: " + s.error().Message());
  lock->reset();
  return 0;
}

}  // namespace tavrin::daemon
