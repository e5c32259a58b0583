/*
 * Implements Driver for macOS by running the system tools pkgutil, installer and plutil as child
 * processes, each with a timeout and 64 KiB output caps. Current accepts an installed bundle only
 * if it is a real directory whose resolved path equals the expected one and whose identifier
 * matches the package; it then reads the version. Verify checks the installer's signature, and
 * Install asks for the restart action before installing. Remove calls Current again, so it deletes
 * only a bundle that passes those same checks. An optional root, with trailing slashes removed,
 * moves every path beneath it.
 */
#include "software/macdriver.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/proc.h"

namespace tavrin::software {

namespace {

// An input that is all whitespace returns an empty string.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// realpath(3) as a Result; the error keeps the system error number.
Result<std::string> realPath(const std::string& path) {
  // With a null buffer, realpath allocates the result; the unique_ptr frees it with free on every
  // return.
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return Fail(Error::System(errno, "realpath " + path));
  return std::string(p.get());
}

// Output beyond 64 KiB on stdout or stderr is capped by proc::Options.
proc::Result run(const Context& ctx, std::vector<std::string> argv, std::chrono::seconds timeout) {
  proc::Options o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  o.stdoutCap = 64u << 10;
  o.stderrCap = 64u << 10;
  return proc::Run(ctx, o);
}

}  // namespace

MacDriver::MacDriver() : MacDriver(platform::Get(), platform::TestRoot()) {}

// Trailing slashes are stripped so that root_ + AppPath has no double slash. For example, "/r/"
// becomes "/r", and "/" becomes empty, which means no root.
MacDriver::MacDriver(const platform::Paths& paths, std::string root)
    : pkgutil_(paths.pkgutil),
      installer_(paths.installer),
      plutil_(paths.plutil),
      root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

// plutil prints the raw value of key to standard output.
std::vector<std::string> MacDriver::PlistArgs(const std::string& key, const std::string& plist) {
  return {"-extract", key, "raw", "-o", "-", plist};
}

// Any tool failure gives an empty string, so a missing key and a failed run look the same to
// callers.
std::string MacDriver::plistValue(const Context& ctx, const std::string& key,
                                  const std::string& plist) {
  std::vector<std::string> argv{plutil_};
  for (auto& a : PlistArgs(key, plist)) argv.push_back(std::move(a));
  auto r = run(ctx, std::move(argv), kPlutilTimeout);
  if (!r.ok()) return {};
  return trim(r.out);
}

// lstat does not follow a final link, and ENOENT means absent rather than an error.
Result<Installed> MacDriver::Current(const Context& ctx, const Package& pkg) {
  const std::string path = target(pkg.AppPath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Installed{};
    return Fail(Error::System(errno, "lstat " + path));
  }
  // The bundle must be a real directory exactly where the package says: a
  // link could point the identity check (and a removal) at something else.
  auto notRegular = [] { return Fail("application path is not a regular application directory"); };
  if (!S_ISDIR(st.st_mode)) return notRegular();
  auto resolved = realPath(path);
  if (!resolved) return notRegular();
  std::string expected = pkg.AppPath;
  // The root is resolved as well, so a root that is itself reached through a link still matches.
  if (!root_.empty()) {
    auto rootResolved = realPath(root_);
    if (!rootResolved) return Fail(rootResolved.error());
    expected = *rootResolved + pkg.AppPath;
  }
  // Exact equality fails if any part of the path resolves somewhere else, for example a bundle
  // directory reached through a linked parent.
  if (*resolved != expected) return notRegular();

  const std::string plist = path + "/Contents/Info.plist";
  // An unreadable identifier is empty and so also fails this check.
  if (plistValue(ctx, "CFBundleIdentifier", plist) != pkg.Identifier) {
    return Fail("installed bundle identity does not match the approved application");
  }
  // CFBundleShortVersionString is preferred; CFBundleVersion is used only when the first is empty.
  std::string version = plistValue(ctx, "CFBundleShortVersionString", plist);
  if (version.empty()) version = plistValue(ctx, "CFBundleVersion", plist);
  if (version.empty()) return Fail("application version unavailable");
  return Installed{version, true};
}

Status MacDriver::Verify(const Context& ctx, const Package&, const std::string& installerPath) {
  auto r = run(ctx, {pkgutil_, "--check-signature", installerPath}, kPkgutilTimeout);
  if (!r.ok()) {
    return Fail(r.error->Wrap("PKG signature verification failed; use a trusted signed package"));
  }
  return Ok();
}

Result<bool> MacDriver::Install(const Context& ctx, const Package&,
                                const std::string& installerPath) {
  // A failed query is tolerated; its empty output simply means no restart is reported.
  auto query =
      run(ctx, {installer_, "-query", "RestartAction", "-pkg", installerPath}, kQueryTimeout);
  std::string restartAction = query.ok() ? query.out : std::string();
  auto r = run(ctx, {installer_, "-pkg", installerPath, "-target", "/"}, kInstallTimeout);
  if (!r.ok()) return Fail(r.error->Wrap("macOS installer failed"));
  // A restart is needed if the query output contains either marker anywhere.
  return restartAction.find("RequireRestart") != std::string::npos ||
         restartAction.find("RecommendRestart") != std::string::npos;
}

// The bundle is checked again with Current before deletion, so its type, path and identity must
// still match. An absent application returns false without changing anything.
Result<bool> MacDriver::Remove(const Context& ctx, const Package& pkg) {
  Installed now = TAVRIN_TRY(Current(ctx, pkg));
  if (!now.Present) return false;
  std::error_code ec;
  std::filesystem::remove_all(target(pkg.AppPath), ec);
  if (ec) {
    return Fail(Error::System(ec.value(), "remove " + pkg.AppPath)
                    .Wrap("application bundle could not be removed"));
  }
  // Removal itself never asks for a restart.
  return false;
}

}  // namespace tavrin::software
