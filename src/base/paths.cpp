/*
 * Builds the table of absolute system paths, optionally under a test root. WithRoot prefixes each
 * fixed path with a root. TestRoot reads that root from TAVRIN_TEST_ROOT, but only when
 * TAVRIN_TEST_HOOKS is defined at compile time. Get and Resolve each compute the root on first use
 * and keep it for the life of the process.
 */
#include "base/paths.h"

#include <cstdlib>

namespace tavrin::platform {

Paths WithRoot(const std::string& r) {
  // Plain concatenation: root "/tmp/fake" turns "/usr/bin/dscl" into "/tmp/fake/usr/bin/dscl", and
  // an empty root leaves each path unchanged.
  auto p = [&](const char* abs) { return r + abs; };
  Paths t;
  t.systemProfiler = p("/usr/sbin/system_profiler");
  t.ioreg = p("/usr/sbin/ioreg");
  t.netstat = p("/usr/sbin/netstat");
  t.sqlite3 = p("/usr/bin/sqlite3");
  t.swVers = p("/usr/bin/sw_vers");
  t.sysctl = p("/usr/sbin/sysctl");
  t.pmset = p("/usr/bin/pmset");
  t.dscl = p("/usr/bin/dscl");
  t.sysadminctl = p("/usr/sbin/sysadminctl");
  t.pkill = p("/usr/bin/pkill");
  t.createhomedir = p("/usr/sbin/createhomedir");
  t.pkgutil = p("/usr/sbin/pkgutil");
  t.installer = p("/usr/sbin/installer");
  t.plutil = p("/usr/bin/plutil");
  t.launchctl = p("/bin/launchctl");
  t.sudo = p("/usr/bin/sudo");
  t.zsh = p("/bin/zsh");
  t.users = p("/Users");
  t.applications = p("/Applications");
  t.supportDir = p("/Library/Application Support/Tavrin");
  t.stateDir = p("/Library/Application Support/Tavrin/device-helper");
  t.statusFile = p("/Library/Application Support/Tavrin/agent-status.json");
  t.lockFile = p("/Library/Application Support/Tavrin/agent-lock.json");
  t.desktopFile = p("/Library/Application Support/Tavrin/agent-desktop.json");
  t.telemetryDir = p("/Library/Application Support/Tavrin/agent-telemetry");
  t.console = p("/dev/console");
  t.dataVolume = p("/System/Volumes/Data");
  t.helperExecutable = p("/usr/local/libexec/tavrin-device-helper");
  t.appBundle = p("/Applications/Tavrin Agent.app");
  t.appExecutable = p("/Applications/Tavrin Agent.app/Contents/MacOS/Tavrin Agent");
  t.loginFramework = p("/System/Library/PrivateFrameworks/login.framework/login");
  return t;
}

bool TestHooksCompiledIn() {
#ifdef TAVRIN_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::string TestRoot() {
#ifdef TAVRIN_TEST_HOOKS
  const char* r = std::getenv("TAVRIN_TEST_ROOT");
  if (r != nullptr) {
    std::string s(r);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
#endif
  return {};
}

// Both this table and the root inside Resolve are function-local statics set on first use, so
// setting the variable after that first call changes neither.
const Paths& Get() {
  static const Paths table = WithRoot(TestRoot());
  return table;
}

std::string Resolve(std::string_view absolutePath) {
  static const std::string root = TestRoot();
  return root + std::string(absolutePath);
}

}  // namespace tavrin::platform
