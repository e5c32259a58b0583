#pragma once
// The macOS Driver: reads the installed bundle's identity with plutil, checks
// installer signatures with pkgutil, installs with installer and removes the
// bundle directory itself. It holds no state beyond the tool paths.

#include <chrono>
#include <string>

#include "base/paths.h"
#include "software/executor.h"

namespace tavrin::software {

class MacDriver : public Driver {
 public:
  // Tools from the platform paths table; target paths (the package's
  // app_path) mapped like every other target-system path.
  MacDriver();
  // Tools from the given table; target paths are prefixed with root (a fake
  // machine root in tests; empty for the real system).
  MacDriver(const platform::Paths& paths, std::string root);

  // Absent when app_path does not exist. Errors: "application path is not a
  // regular application directory" (a link, not a directory, or resolving
  // elsewhere), "installed bundle identity does not match the approved
  // application", "application version unavailable", or the system error of
  // looking at the path.
  [[nodiscard]] Result<Installed> Current(const Context& ctx, const Package& pkg) override;
  // "macOS installer failed" when the installer tool fails; a restart is
  // needed when the package asks for one (RequireRestart/RecommendRestart).
  [[nodiscard]] Result<bool> Install(const Context& ctx, const Package& pkg,
                                     const std::string& installerPath) override;
  // Removes the bundle only when Current confirms it is the approved
  // application; "application bundle could not be removed" on failure. Never
  // reports a restart.
  [[nodiscard]] Result<bool> Remove(const Context& ctx, const Package& pkg) override;
  // "PKG signature verification failed; use a trusted signed package" unless
  // pkgutil accepts the signature.
  [[nodiscard]] Status Verify(const Context& ctx, const Package& pkg,
                              const std::string& installerPath) override;

  // The arguments of each tool run (after the program path), for tests and
  // for reading what ran in logs.
  static std::vector<std::string> PlistArgs(const std::string& key, const std::string& plist);

  // Per-tool time limits; the execution's context deadline also applies.
  static constexpr std::chrono::seconds kPlutilTimeout{30};
  static constexpr std::chrono::seconds kPkgutilTimeout{300};
  static constexpr std::chrono::seconds kQueryTimeout{120};
  static constexpr std::chrono::seconds kInstallTimeout{2700};

 private:
  std::string target(const std::string& path) const { return root_ + path; }
  std::string plistValue(const Context& ctx, const std::string& key, const std::string& plist);

  std::string pkgutil_, installer_, plutil_;
  std::string root_;
};

}  // namespace tavrin::software
