// pkgutil: --check-signature answers from the fake package's manifest (see
// fakepkg.h); --pkgs, --pkg-info and --forget work on the machine's
// "pkg_receipts" list ({"package_id", "version", "volume", "location",
// "install_time"}), which the fake installer fills.
#include <string>

#include "testing/fakemac/fakepkg.h"
#include "testing/fakemac/tool.h"

namespace {

using tavrin::fakemac::Invocation;

// Returns the text after the last '/', or the whole string when there is none; e.g. "/tmp/a/x.pkg"
// gives "x.pkg", and "dir/" gives an empty name.
std::string baseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int checkSignature(Invocation& inv, const std::string& path) {
  auto manifest = tavrin::fakemac::ReadFakePkg(path);
  // A path that is not a fake package is still opened, only to tell a missing or unreadable file
  // (error, exit 1) from an existing file without a manifest, which falls through to the unsigned
  // report.
  if (!manifest) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      inv.err = "Error: Could not open package for signature checking: " + path + "\n";
      return 1;
    }
    std::fclose(f);
  }
  inv.out = "Package \"" + baseName(path) + "\":\n";
  // No manifest, or a manifest without "signed": true, both print "no signature" and exit 1, with
  // the package header already in the output.
  if (!manifest || !manifest->value("signed", false)) {
    inv.out += "   Status: no signature\n";
    return 1;
  }
  std::string signer =
      manifest->value("signer", std::string("Developer ID Installer: Example Corp (EXAMPLE123)"));
  inv.out +=
      "   Status: signed by a developer certificate issued by Apple for distribution\n"
      "   Notarization: trusted by the Apple notary service\n"
      "   Signed with a trusted timestamp on: 2024-05-02 10:11:12 +0000\n"
      "   Certificate Chain:\n"
      "    1. " +
      signer +
      "\n"
      "       Expires: 2029-05-01 10:11:12 +0000\n"
      "    2. Developer ID Certification Authority\n"
      "       Expires: 2031-09-17 00:00:00 +0000\n"
      "    3. Apple Root CA\n"
      "       Expires: 2035-02-09 21:40:36 +0000\n";
  return 0;
}

// Yields a pointer into the machine's receipt array for the first receipt with this id, or
// nullptr. Indexing with operator[] adds a null "pkg_receipts" when the key is missing, which
// is_array then rejects.
nlohmann::json* findReceipt(Invocation& inv, const std::string& id) {
  auto& receipts = inv.machine["pkg_receipts"];
  if (!receipts.is_array()) return nullptr;
  for (auto& r : receipts) {
    if (r.value("package_id", "") == id) return &r;
  }
  return nullptr;
}

int pkgutil(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 2 && a[0] == "--check-signature") return checkSignature(inv, a[1]);
  // Any arguments after --pkgs are ignored; with no receipts the output is empty and the exit is
  // still 0.
  if (!a.empty() && a[0] == "--pkgs") {
    for (const auto& r : inv.machine.value("pkg_receipts", nlohmann::json::array())) {
      inv.out += r.value("package_id", "") + "\n";
    }
    return 0;
  }
  if (a.size() == 2 && (a[0] == "--pkg-info" || a[0] == "--forget")) {
    nlohmann::json* r = findReceipt(inv, a[1]);
    if (r == nullptr) {
      inv.err = "No receipt for '" + a[1] + "' found at '/'.\n";
      return 1;
    }
    if (a[0] == "--forget") {
      auto& receipts = inv.machine["pkg_receipts"];
      // Erases by index rather than through r, and only the first receipt with the id, the same
      // one findReceipt found; later duplicates stay.
      for (size_t i = 0; i < receipts.size(); ++i) {
        if (receipts[i].value("package_id", "") == a[1]) {
          receipts.erase(i);
          break;
        }
      }
      // Flags that inv.machine was modified by the erase.
      inv.machineChanged = true;
      inv.out = "Forgot package '" + a[1] + "' on '/'.\n";
      return 0;
    }
    // Missing fields print empty, except volume, which defaults to "/", and install_time, which
    // defaults to 0.
    inv.out = "package-id: " + r->value("package_id", "") +
              "\nversion: " + r->value("version", "") + "\nvolume: " + r->value("volume", "/") +
              "\nlocation: " + r->value("location", "") +
              "\ninstall-time: " + std::to_string(r->value("install_time", 0)) + "\n";
    return 0;
  }
  inv.err = "Usage: pkgutil [options] [commands]\n";
  return 1;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/pkgutil", pkgutil);
