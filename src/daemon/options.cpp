/*
 * Parses the daemon's command line into Options and prints its usage, both driven by one flag
 * table. Each Flag carries a setter built from a pointer to an Options member. ParseOptions looks
 * up each argument's name in the table and passes the setter either the given text or, for
 * booleans, a normalised "true" or "false". Usage walks the same table, so every listed flag is
 * both parsed and shown.
 */
#include "options.h"

#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"

namespace tavrin::daemon {
namespace {

struct Flag {
  const char* name;
  // A boolean flag takes no separate argument; its value can only be attached with "=".
  bool isBool;
  const char* help;
  std::function<void(Options&, const std::string&)> set;
  std::string def;  // shown as (default "...") when non-empty
};

std::vector<Flag> flags(const std::string& defaultStateDir) {
  auto b = [](bool Options::*m) {
    return [m](Options& o, const std::string& v) { o.*m = (v == "true"); };
  };
  auto s = [](std::string Options::*m) {
    return [m](Options& o, const std::string& v) { o.*m = v; };
  };
  // Listed in name order, as the usage prints them.
  return {
      {"arm", true, "ARM destructive actions (perform the real wipe). Default is dry-run.",
       b(&Options::arm), ""},
      {"dry-run", true, "force dry-run even if armed elsewhere (log only, delete nothing)",
       b(&Options::dryRun), ""},
      {"enrollment-sha256", false, "SHA-256 of the enrollment file reviewed in the setup window",
       s(&Options::enrollmentSHA256), ""},
      {"import-enrollment", false, "import a Tavrin enrollment JSON without running commands",
       s(&Options::importEnrollment), ""},
      {"install", false, "path to install.json (default: <state-dir>/install.json)",
       s(&Options::install), ""},
      {"once", true, "run a single check-in and exit (verification)", b(&Options::once), ""},
      {"service", false, "service control: install-service | remove-service (Windows)",
       s(&Options::service), ""},
      {"state-dir", false, "root-only state directory", s(&Options::stateDir), defaultStateDir},
      {"version", true, "print version and exit", b(&Options::version), ""},
  };
}

std::optional<bool> parseBool(const std::string& v) {
  // Only these spellings are accepted; "yes" or "on" is a parse error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& defaultStateDir) {
  std::string out = "Usage of tavrin-device-helper:\n";
  for (const auto& f : flags(defaultStateDir)) {
    out += fmt::format("  -{}{}\n    \t{}", f.name, f.isBool ? "" : " string", f.help);
    if (!f.def.empty()) out += fmt::format(" (default {})", Quote(f.def));
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& defaultStateDir) {
  ParseOutcome res;
  res.options.stateDir = defaultStateDir;
  auto table = flags(defaultStateDir);
  auto err = [&](std::string msg) {
    res.kind = ParseOutcome::kError;
    res.error = std::move(msg);
    return res;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first argument that is a lone "-" or doesn't start with '-' ends parsing, and it and
    // everything after it are ignored.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    // A third dash or a name starting with '=' is malformed: "---arm" leaves "-arm" and "-=x"
    // leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return err("bad flag syntax: " + a);
    std::optional<std::string> value;
    // The value splits off at the first '=', so "-install=a=b" gives the value "a=b", and
    // "-state-dir=" sets an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* f = nullptr;
    for (const auto& cand : table) {
      if (name == cand.name) f = &cand;
    }
    if (f == nullptr) {
      // -h and -help are not in the table; they stop parsing with kHelp wherever they appear among
      // the options.
      if (name == "h" || name == "help") {
        res.kind = ParseOutcome::kHelp;
        return res;
      }
      return err("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      if (value) {
        auto v = parseBool(*value);
        if (!v) return err(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        f->set(res.options, *v ? "true" : "false");
      } else {
        // A bare boolean means true and never consumes the next argument.
        f->set(res.options, "true");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return err("flag needs an argument: -" + name);
      // The next argument is taken as the value even if it begins with '-'.
      value = args[++i];
    }
    f->set(res.options, *value);
  }
  return res;
}

}  // namespace tavrin::daemon
