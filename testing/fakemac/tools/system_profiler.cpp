// system_profiler: the installed applications of the fake machine
// (machine["applications"]: [{"name", "version", "path", "obtained_from"}]),
// as "-json" output or as the plain text report. Only SPApplicationsDataType
// is known; other data types print an empty report.
#include <string>

#include "testing/fakemac/tool.h"

namespace {

using nlohmann::json;

json applications(const json& machine) {
  if (machine.contains("applications")) return machine["applications"];
  return json::parse(R"([
    {"name": "Safari", "version": "17.5", "path": "/Applications/Safari.app", "obtained_from": "apple"},
    {"name": "Tavrin Agent", "version": "0.4.3", "path": "/Applications/Tavrin Agent.app",
     "obtained_from": "identified_developer"}
  ])");
}

// The tool writes "key" : value pairs, two spaces per level.
std::string quoted(const std::string& s) { return json(s).dump(); }

std::string jsonReport(const json& apps) {
  std::string out = "{\n  \"SPApplicationsDataType\" : [\n";
  for (size_t i = 0; i < apps.size(); ++i) {
    const json& a = apps[i];
    out += "    {\n";
    std::string body;
    auto field = [&](const char* key, const std::string& value) {
      if (!body.empty()) body += ",\n";
      body += std::string("      \"") + key + "\" : " + quoted(value);
    };
    // Keys the way the tool orders them (alphabetically).
    if (a.contains("name")) field("_name", a["name"].is_string() ? a["name"].get<std::string>() : a["name"].dump());
    field("arch_kind", "arch_arm_i64");
    field("lastModified", "2024-05-01T10:00:00Z");
    field("obtained_from", a.value("obtained_from", "identified_developer"));
    field("path", a.value("path", "/Applications/" + a.value("name", "App") + ".app"));
    if (a.contains("version")) field("version", a["version"].get<std::string>());
    out += body + "\n    }";
    out += i + 1 < apps.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

std::string textReport(const json& apps) {
  std::string out = "Applications:\n\n";
  for (const auto& a : apps) {
    out += "    " + a.value("name", "") + ":\n\n";
    if (a.contains("version")) out += "      Version: " + a["version"].get<std::string>() + "\n";
    out += "      Obtained from: " + a.value("obtained_from", "identified_developer") + "\n";
    out += "      Location: " + a.value("path", "") + "\n\n";
  }
  return out;
}

int systemProfiler(tavrin::fakemac::Invocation& inv) {
  bool asJSON = false, apps = false;
  for (const auto& a : inv.args) {
    if (a == "-json") asJSON = true;
    if (a == "SPApplicationsDataType") apps = true;
  }
  json list = apps ? applications(inv.machine) : json::array();
  inv.out = asJSON ? jsonReport(list) : textReport(list);
  return 0;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/system_profiler", systemProfiler);
