// plutil: "-extract <key> raw -o - <file>" prints one top-level value of an
// XML property list (strings, integers, reals, booleans) followed by a
// newline; "-lint <file>" checks that the file is a property list. Bundles on
// the fake machine are real files below its root (written by the fake
// installer or by tests), so this reads the path it is given.
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "testing/fakemac/tool.h"

namespace {

using tavrin::fakemac::Invocation;

struct Value {
  std::string type;  // "string", "integer", "real", "bool", "dictionary", "array", "date", "data"
  std::string text;
};

std::string unescape(const std::string& s) {
  static const std::map<std::string, char> entities = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : entities) {
        if (s.compare(i, name.size(), name) == 0) {
          out += c;
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// The top-level dictionary of an XML property list, or nullopt when the text
// is not one. Nested containers are recorded by type only.
std::optional<std::map<std::string, Value>> parsePlist(const std::string& xml) {
  if (xml.find("<plist") == std::string::npos) return std::nullopt;
  size_t pos = xml.find("<dict>");
  if (pos == std::string::npos) return std::nullopt;
  pos += 6;
  std::map<std::string, Value> out;
  auto nextTag = [&](size_t from, std::string& tag) -> size_t {
    size_t lt = xml.find('<', from);
    if (lt == std::string::npos) return std::string::npos;
    size_t gt = xml.find('>', lt);
    if (gt == std::string::npos) return std::string::npos;
    tag = xml.substr(lt + 1, gt - lt - 1);
    return gt + 1;
  };
  int depth = 0;
  while (true) {
    std::string tag;
    size_t after = nextTag(pos, tag);
    if (after == std::string::npos) return std::nullopt;
    if (tag == "/dict") return out;
    if (tag != "key") return std::nullopt;
    size_t end = xml.find("</key>", after);
    if (end == std::string::npos) return std::nullopt;
    std::string key = unescape(xml.substr(after, end - after));
    pos = end + 6;
    after = nextTag(pos, tag);
    if (after == std::string::npos) return std::nullopt;
    Value v;
    if (tag == "true/" || tag == "false/") {
      v = {"bool", tag == "true/" ? "true" : "false"};
      pos = after;
    } else if (tag == "string" || tag == "integer" || tag == "real" || tag == "date" ||
               tag == "data") {
      size_t close = xml.find("</" + tag + ">", after);
      if (close == std::string::npos) return std::nullopt;
      v = {tag, unescape(xml.substr(after, close - after))};
      pos = close + tag.size() + 3;
    } else if (tag == "string/") {
      v = {"string", ""};
      pos = after;
    } else if (tag == "dict" || tag == "array") {
      // Skip the nested container, counting only its own kind.
      v = {tag == "dict" ? "dictionary" : "array", ""};
      depth = 1;
      pos = after;
      while (depth > 0) {
        after = nextTag(pos, tag);
        if (after == std::string::npos) return std::nullopt;
        std::string kind = v.type == "dictionary" ? "dict" : "array";
        if (tag == kind) ++depth;
        if (tag == "/" + kind) --depth;
        pos = after;
      }
    } else {
      return std::nullopt;
    }
    out[key] = v;
  }
}

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int plutil(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 2 && a[0] == "-lint") {
    auto text = slurp(a[1]);
    if (!text || !parsePlist(*text)) {
      inv.err = a[1] + ": Property List error: Unexpected character at line 1\n";
      return 1;
    }
    inv.out = a[1] + ": OK\n";
    return 0;
  }
  if (a.size() == 6 && a[0] == "-extract" && a[2] == "raw" && a[3] == "-o" && a[4] == "-") {
    const std::string& key = a[1];
    const std::string& file = a[5];
    auto text = slurp(file);
    if (!text) {
      inv.err = file + ": file does not exist or is not readable or is not a regular file\n";
      return 1;
    }
    auto dict = parsePlist(*text);
    if (!dict) {
      inv.err = file + ": Property List error: Unexpected character at line 1\n";
      return 1;
    }
    auto it = dict->find(key);
    if (it == dict->end()) {
      inv.err = file +
                ": Could not extract value, error: No value at that key path or invalid "
                "key path: " +
                key + "\n";
      return 1;
    }
    if (it->second.type == "dictionary" || it->second.type == "array") {
      inv.err = file + ": Could not extract value, error: Value at [" + key + "] is a " +
                it->second.type + " type and cannot be extracted in raw format\n";
      return 1;
    }
    inv.out = it->second.text + "\n";
    return 0;
  }
  inv.err = "Command not recognized.\nusage: plutil <command> [options] <files>\n";
  return 1;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/plutil", plutil);
