// netstat: "-ibn" prints the interface table with byte counts of the fake
// machine (machine["network"]: [{"name", "mtu", "mac", "ipkts", "ibytes",
// "opkts", "obytes", "addresses": [{"network", "address"}]}]): one link-layer
// row per interface (the Address column blank when it has no "mac"), then one
// row per address with the same counters.
#include <fmt/format.h>

#include <string>

#include "testing/fakemac/tool.h"

namespace {

using nlohmann::json;

json interfaces(const json& machine) {
  if (machine.contains("network")) return machine["network"];
  return json::parse(R"([
    {"name": "lo0", "mtu": 16384, "ipkts": 8432, "ibytes": 1876543, "opkts": 8432, "obytes": 1876543,
     "addresses": [{"network": "127", "address": "127.0.0.1"}]},
    {"name": "en0", "mtu": 1500, "mac": "a4:83:e7:12:34:56", "ipkts": 9876543, "ibytes": 8765432109,
     "opkts": 5432100, "obytes": 1234567890,
     "addresses": [{"network": "192.168.1", "address": "192.168.1.23"}]},
    {"name": "utun0", "mtu": 1380, "ipkts": 40, "ibytes": 4152, "opkts": 69, "obytes": 7180}
  ])");
}

std::string row(const std::string& name, int mtu, const std::string& network,
                const std::string& address, const json& i, bool link) {
  auto n = [&](const char* key) { return i.value(key, uint64_t{0}); };
  // Address rows show "-" for the error and collision counts.
  std::string errs = link ? "0" : "-";
  return fmt::format("{:<10} {:<5} {:<13} {:<17} {:>8} {:>5} {:>10} {:>8} {:>5} {:>10} {:>5}\n", name,
                     mtu, network, address, n("ipkts"), errs, n("ibytes"), n("opkts"), errs,
                     n("obytes"), errs);
}

int netstat(tavrin::fakemac::Invocation& inv) {
  if (inv.args.empty() || inv.args[0] != "-ibn") {
    inv.err = "fakemac netstat: only -ibn is supported\n";
    return 1;
  }
  std::string out = fmt::format("{:<10} {:<5} {:<13} {:<17} {:>8} {:>5} {:>10} {:>8} {:>5} {:>10} {:>5}\n",
                                "Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs", "Ibytes",
                                "Opkts", "Oerrs", "Obytes", "Coll");
  int link = 1;
  for (const auto& i : interfaces(inv.machine)) {
    std::string name = i.value("name", "");
    int mtu = i.value("mtu", 1500);
    out += row(name, mtu, fmt::format("<Link#{}>", link++), i.value("mac", ""), i, true);
    for (const auto& a : i.value("addresses", json::array())) {
      out += row(name, mtu, a.value("network", ""), a.value("address", ""), i, false);
    }
  }
  inv.out = out;
  return 0;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/netstat", netstat);
