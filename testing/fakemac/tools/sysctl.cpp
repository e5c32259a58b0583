// sysctl: the hardware and kernel values of the fake machine
// (machine["hardware"]: "model", "memsize", "ncpu", "boottime" in Unix
// seconds). "-n" prints values only; otherwise "name: value".
#include <fmt/format.h>

#include <ctime>
#include <string>

#include "testing/fakemac/tool.h"

namespace {

// Fills out for one of the four known names and returns true; any other name returns false and
// leaves out untouched. Each value falls back to a fixed default when "hardware" lacks its key.
bool value(const nlohmann::json& hw, const std::string& name, std::string& out) {
  if (name == "hw.model") {
    out = hw.value("model", "MacBookPro18,3");
  } else if (name == "hw.memsize") {
    out = std::to_string(hw.value("memsize", uint64_t{34359738368}));
  } else if (name == "hw.ncpu") {
    out = std::to_string(hw.value("ncpu", 10));
  } else if (name == "kern.boottime") {
    int64_t sec = hw.value("boottime", int64_t{1718000000});
    time_t t = static_cast<time_t>(sec);
    char when[64] = "";
    std::tm tm{};
    // If gmtime_r fails, when stays empty and only the braced seconds part is printed; the doubled
    // braces in the format are literal braces.
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tm);
    out = fmt::format("{{ sec = {}, usec = 0 }} {}", sec, when);
  } else {
    return false;
  }
  return true;
}

int sysctl(tavrin::fakemac::Invocation& inv) {
  auto hw = inv.machine.value("hardware", nlohmann::json::object());
  bool valuesOnly = false;
  int status = 0;
  // Arguments are handled in order, so -n affects only names after it; e.g. "hw.ncpu -n hw.model"
  // prints "hw.ncpu: 10" then the model alone.
  for (const auto& a : inv.args) {
    if (a == "-n") {
      valuesOnly = true;
      continue;
    }
    std::string v;
    if (!value(hw, a, v)) {
      inv.err += "sysctl: unknown oid '" + a + "'\n";
      // An unknown name makes the exit status 1, but the names after it are still printed.
      status = 1;
      continue;
    }
    inv.out += valuesOnly ? v + "\n" : a + ": " + v + "\n";
  }
  return status;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/sysctl", sysctl);
