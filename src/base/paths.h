#pragma once
// The one table of absolute paths of the target system. Every tool, folder
// and file outside the state directory that the programs touch comes from
// here. Builds with test hooks (debug, asan) prefix every path with the
// environment variable TAVRIN_TEST_ROOT when it is set, so that tests run the
// real code against a fake machine; release builds compile that out.

#include <string>
#include <string_view>

namespace tavrin::platform {

struct Paths {
  // Tools the daemon runs.
  std::string systemProfiler, ioreg, netstat, sqlite3;
  std::string swVers, sysctl, pmset;
  std::string dscl, sysadminctl, pkill, createhomedir;
  std::string pkgutil, installer, plutil;
  std::string launchctl, sudo, zsh;
  // Folders and files.
  std::string users;             // /Users
  std::string applications;      // /Applications
  std::string supportDir;        // /Library/Application Support/Tavrin
  std::string stateDir;          // .../Tavrin/device-helper
  std::string statusFile;        // .../Tavrin/agent-status.json
  std::string lockFile;          // .../Tavrin/agent-lock.json
  std::string desktopFile;       // .../Tavrin/agent-desktop.json
  std::string telemetryDir;      // .../Tavrin/agent-telemetry
  std::string console;           // /dev/console
  std::string dataVolume;        // /System/Volumes/Data
  std::string helperExecutable;  // /usr/local/libexec/tavrin-device-helper
  std::string appBundle;         // /Applications/Tavrin Agent.app
  std::string appExecutable;     // .../Contents/MacOS/Tavrin Agent
  std::string loginFramework;    // the private login framework binary
};

// The table in force for this process (computed once).
const Paths& Get();

// Maps any other documented absolute path of the target system the same way
// (the test root prefix when enabled and set; otherwise unchanged).
std::string Resolve(std::string_view absolutePath);

// The test root in force, empty when none (always empty in release builds).
std::string TestRoot();

// Whether this build honours TAVRIN_TEST_ROOT at all.
bool TestHooksCompiledIn();

// The table as it would be for a given root (tests).
Paths WithRoot(const std::string& root);

}  // namespace tavrin::platform
