// installer: "-query RestartAction -pkg P" prints the fake package's restart
// action; "-pkg P -target /" installs it on the fake machine: the bundle of
// its manifest appears below the root's Applications folder and a receipt is
// added to "pkg_receipts" (format in fakepkg.h).
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fakemac/fakepkg.h"
#include "testing/fakemac/tool.h"

namespace {

using tavrin::fakemac::Invocation;

// "dir/Foo.pkg" gives "Foo.pkg". A path without a slash is returned whole.
std::string baseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A bundle directly inside /Applications and nothing else: the fake must
// never write outside its machine root.
bool safeBundlePath(const std::string& p) {
  // "/Applications/Foo.app" passes. "/Applications/.app" fails the length test, and
  // "/Applications/x/y.app" fails the slash test.
  const std::string prefix = "/Applications/";
  if (p.rfind(prefix, 0) != 0) return false;
  std::string name = p.substr(prefix.size());
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

int failed(Invocation& inv, const std::string& why) {
  // Appends, so the package-name lines already in out stay ahead of the error. The generic failure
  // text goes to err and the exit status is 1.
  inv.out += "installer: Error - " + why + "\n";
  inv.err +=
      "installer: The install failed. (The Installer encountered an error that caused the "
      "installation to fail. Contact the software manufacturer for assistance.)\n";
  return 1;
}

int install(Invocation& inv, const std::string& pkg, const std::string& target) {
  auto manifest = tavrin::fakemac::ReadFakePkg(pkg);
  if (!manifest) {
    inv.err = "installer: Error the package path specified was invalid: '" + pkg + "'.\n";
    return 1;
  }
  if (target != "/") {
    inv.err = "installer: Error - the target volume " + target + " is not valid.\n";
    return 1;
  }
  inv.out = "installer: Package name is " + baseName(pkg) + "\n" +
            "installer: Installing at base path /\n";
  // Checked before the bundle is written or a receipt added, so a failing package leaves the
  // machine unchanged.
  if (manifest->value("install_fails", false)) return failed(inv, "a package script failed.");

  if (manifest->contains("bundle")) {
    const auto& bundle = (*manifest)["bundle"];
    std::string path = bundle.value("path", "");
    if (!safeBundlePath(path)) return failed(inv, "the bundle location is not valid.");
    std::error_code ec;
    // symlink_status does not follow links, so an existing link at the bundle path is refused
    // before WriteFakeApp runs. A path that does not exist yet sets ec and is allowed through.
    auto st = std::filesystem::symlink_status(inv.root + path, ec);
    if (!ec && std::filesystem::is_symlink(st))
      return failed(inv, "the bundle location is a link.");
    tavrin::fakemac::WriteFakeApp(inv.root, path, bundle.value("info", nlohmann::json::object()));
  }

  std::string id = manifest->value("package_id", "");
  // Without a package_id no receipt is written and the machine is not marked changed, yet the
  // install still reports success.
  if (!id.empty()) {
    auto& receipts = inv.machine["pkg_receipts"];
    if (!receipts.is_array()) receipts = nlohmann::json::array();
    nlohmann::json receipt = {{"package_id", id},
                              {"version", manifest->value("version", "")},
                              {"volume", "/"},
                              {"location", ""},
                              {"install_time", static_cast<long long>(std::time(nullptr))}};
    bool replaced = false;
    // Every receipt with the same id is overwritten in place, so reinstalling does not add a
    // second receipt. The new receipt is appended only when none matched.
    for (auto& r : receipts) {
      if (r.value("package_id", "") == id) {
        r = receipt;
        replaced = true;
      }
    }
    if (!replaced) receipts.push_back(receipt);
    inv.machineChanged = true;
  }
  inv.out += "installer: The install was successful.\n";
  // A missing restart_action counts as "None". Only "RequireRestart" adds the restart line.
  std::string action = manifest->value("restart_action", "None");
  if (action == "RequireRestart") inv.out += "installer: The install requires restarting now.\n";
  return 0;
}

int installer(Invocation& inv) {
  std::string pkg, target, query;
  const auto& a = inv.args;
  for (size_t i = 0; i < a.size(); ++i) {
    bool hasValue = i + 1 < a.size();
    // An option at the end with no value falls through to "unknown option", as does any unlisted
    // flag.
    if (a[i] == "-pkg" && hasValue)
      pkg = a[++i];
    else if (a[i] == "-target" && hasValue)
      target = a[++i];
    else if (a[i] == "-query" && hasValue)
      query = a[++i];
    else if (a[i] == "-verbose" || a[i] == "-dumplog")
      continue;
    else {
      inv.err = "installer: unknown option " + a[i] + "\n";
      return 1;
    }
  }
  if (pkg.empty()) {
    inv.err = "Usage: installer [-pkg <pathToPackage>] [-target <device>] [-query <flag>]\n";
    return 1;
  }
  // A query takes precedence over installing. The package is read before the flag is checked, so a
  // bad package path is reported even when the query flag is also unknown.
  if (!query.empty()) {
    auto manifest = tavrin::fakemac::ReadFakePkg(pkg);
    if (!manifest) {
      inv.err = "installer: Error the package path specified was invalid: '" + pkg + "'.\n";
      return 1;
    }
    if (query != "RestartAction") {
      inv.err = "installer: unknown query flag " + query + "\n";
      return 1;
    }
    inv.out = manifest->value("restart_action", "None") + "\n";
    return 0;
  }
  // The target is required only for installing, not for a query.
  if (target.empty()) {
    inv.err = "installer: Error - no target specified.\n";
    return 1;
  }
  return install(inv, pkg, target);
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/installer", installer);
