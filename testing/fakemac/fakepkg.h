#pragma once
// Fake installer packages and application bundles for the fake machine.
//
// A fake package is a file whose first line is a JSON manifest; anything after
// the first newline is padding (so artifacts of any size can be made) and is
// ignored by the tools:
//   {"fakepkg": 1,
//    "signed": true,                      // pkgutil --check-signature passes
//    "signer": "Developer ID Installer: Example Corp (EXAMPLE123)",
//    "package_id": "com.example.app.pkg", // receipt written by installer
//    "version": "1.2.3",                  // receipt version
//    "restart_action": "None",            // installer -query RestartAction
//    "install_fails": false,              // installer exits 1, changes nothing
//    "bundle": {"path": "/Applications/Example.app",
//               "info": {"CFBundleIdentifier": "com.example.app",
//                        "CFBundleShortVersionString": "1.2.3"}}}
// Installing it writes <root><bundle.path>/Contents/Info.plist (an XML
// property list of "info") and records the receipt under the machine key
// "pkg_receipts". Without "bundle", installation leaves no application.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrin::fakemac {

inline std::string MakeFakePkg(nlohmann::json manifest, size_t padding = 0) {
  manifest["fakepkg"] = 1;
  std::string out = manifest.dump() + "\n";
  out.append(padding, 'x');
  return out;
}

// The manifest of a fake package file; nullopt when the file is missing or
// is not a fake package.
inline std::optional<nlohmann::json> ReadFakePkg(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string line;
  std::getline(f, line);
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("fakepkg", 0) != 1) return std::nullopt;
  return j;
}

inline std::string XMLEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An XML property list of one flat dictionary (strings, integers, booleans).
inline std::string PlistXML(const nlohmann::json& dict) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    out += "\t<key>" + XMLEscape(it.key()) + "</key>\n";
    const auto& v = it.value();
    if (v.is_boolean()) {
      out += v.get<bool>() ? "\t<true/>\n" : "\t<false/>\n";
    } else if (v.is_number_integer()) {
      out += "\t<integer>" + v.dump() + "</integer>\n";
    } else if (v.is_string()) {
      out += "\t<string>" + XMLEscape(v.get<std::string>()) + "</string>\n";
    } else {
      out += "\t<string>" + XMLEscape(v.dump()) + "</string>\n";
    }
  }
  out += "</dict>\n</plist>\n";
  return out;
}

// Writes an application bundle with the given Info.plist keys below root
// (appPath is a target path such as "/Applications/Example.app").
inline void WriteFakeApp(const std::string& root, const std::string& appPath,
                         const nlohmann::json& info) {
  std::filesystem::path contents = root + appPath + "/Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::ofstream(contents / "Info.plist", std::ios::trunc) << PlistXML(info);
}

}  // namespace tavrin::fakemac
