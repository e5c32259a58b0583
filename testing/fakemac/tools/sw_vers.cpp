// sw_vers: prints the product name, version and build of the fake machine,
// or a single value with -productName, -productVersion, -buildVersion.
#include "testing/fakemac/tool.h"

namespace {

int swVers(tavrin::fakemac::Invocation& inv) {
  auto os = inv.machine.value("os", nlohmann::json::object());
  std::string name = os.value("product_name", "macOS");
  std::string version = os.value("product_version", "14.5");
  std::string build = os.value("build_version", "23F79");
  if (inv.args.empty()) {
    inv.out = "ProductName:\t\t" + name + "\nProductVersion:\t\t" + version + "\nBuildVersion:\t\t" +
              build + "\n";
    return 0;
  }
  const std::string& a = inv.args[0];
  if (a == "-productName") inv.out = name + "\n";
  else if (a == "-productVersion") inv.out = version + "\n";
  else if (a == "-buildVersion") inv.out = build + "\n";
  else {
    inv.err = "usage: sw_vers [-productName|-productVersion|-buildVersion]\n";
    return 1;
  }
  return 0;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/sw_vers", swVers);
