// pmset: "-g batt" prints the power source and the internal battery of the
// fake machine (machine["battery"]: {"percent", "state": "charging" |
// "discharging" | "charged" | "AC attached", "source": "AC Power" |
// "Battery Power"}). Without a battery (key absent or null) only the power
// source line is printed, as on a desktop computer.
#include <fmt/format.h>

#include <string>

#include "testing/fakemac/tool.h"

namespace {

int pmset(tavrin::fakemac::Invocation& inv) {
  if (inv.args.size() < 2 || inv.args[0] != "-g" || inv.args[1] != "batt") {
    inv.err = "fakemac pmset: only -g batt is supported\n";
    return 1;
  }
  auto b = inv.machine.value("battery", nlohmann::json());
  if (!b.is_object()) {
    inv.out = "Now drawing from 'AC Power'\n";
    return 0;
  }
  std::string state = b.value("state", "discharging");
  std::string source = b.value("source", state == "discharging" ? "Battery Power" : "AC Power");
  std::string remaining = state == "charged" ? "0:00 remaining" : "4:12 remaining";
  inv.out = fmt::format(
      "Now drawing from '{}'\n -InternalBattery-0 (id=4653155)\t{}%; {}; {} present: true\n", source,
      b.value("percent", 100), state, remaining);
  return 0;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/pmset", pmset);
