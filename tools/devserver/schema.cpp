/*
 * Validates parsed JSON against tables of Field entries and returns the first mismatch as a
 * message with a dotted path, or nullopt when all fits. Check first rejects unknown keys, then
 * walks the schema in order for missing required keys, nulls and wrong types. checkValue handles
 * one field and recurses into Check for Object and ObjList fields through the nested table in sub.
 * The schema getters build their tables once as function-local statics, so the sub pointers
 * between them stay valid for the program's lifetime.
 */
#include "tools/devserver/schema.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace tavrin::devserver {
namespace {

// at is the path so far, such as "checkin.diagnostics.cpu_count"; wrong reports the expected kind
// and, through TypeName, the kind found.
std::optional<std::string> checkValue(const json::Json& v, const Field& f, const std::string& at) {
  auto wrong = [&](const char* want) {
    return fmt::format("{}: expected {}, got {}", at, want, json::TypeName(v));
  };
  switch (f.type) {
    case Type::String:
      if (!v.is_string()) return wrong("a string");
      return std::nullopt;
    case Type::Bool:
      if (!v.is_boolean()) return wrong("a boolean");
      return std::nullopt;
    case Type::Int:
      if (!v.is_number_integer()) return wrong("an integer");
      // Integers above int64 max are held as unsigned, so 9223372036854775808 passes
      // is_number_integer but stops here.
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        return at + ": integer out of range";
      }
      return std::nullopt;
    case Type::Uint:
      // A negative integer is not unsigned, so -1 is rejected.
      if (!v.is_number_unsigned()) return wrong("an unsigned integer");
      return std::nullopt;
    case Type::Number:
      // Integers pass too; they are read as double for the finiteness test.
      if (!v.is_number() || !std::isfinite(v.get<double>())) return wrong("a number");
      return std::nullopt;
    case Type::Time:
      if (!v.is_string()) return wrong("an RFC 3339 time");
      // The type is checked first so a non-string gets a type message rather than a parse failure.
      if (!ParseRFC3339(v.get<std::string>())) return at + ": not an RFC 3339 time";
      return std::nullopt;
    case Type::Object:
      if (!v.is_object()) return wrong("an object");
      // Needs sub set; the path continues, as in "checkin.managed_lock.locked".
      return Check(v, *f.sub, at);
    case Type::ObjList:
      // Element paths carry the index, as in "checkin.diagnostics.network[1].name".
      if (v.is_null()) return std::nullopt;
      if (!v.is_array()) return wrong("a list or null");
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_object()) return fmt::format("{}[{}]: expected an object", at, i);
        if (auto p = Check(v[i], *f.sub, fmt::format("{}[{}]", at, i))) return p;
      }
      return std::nullopt;
    case Type::StrList:
      // A null here never arrives, because Check reports it as unexpected null first.
      if (!v.is_array()) return wrong("a list");
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) return fmt::format("{}[{}]: expected a string", at, i);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Check(const json::Json& value, const std::vector<Field>& schema,
                                 const std::string& where) {
  // Unknown keys are looked for before missing ones, so {"x":1} against EnrollSchema reports
  // unknown key "x" rather than a missing enrollment_token.
  if (!value.is_object()) return where + ": expected an object";
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    // Linear scan of the schema for every key; known stays true once any field matches.
    for (const auto& f : schema) known = known || it.key() == f.key;
    if (!known) return fmt::format("{}: unknown key \"{}\"", where, it.key());
  }
  for (const auto& f : schema) {
    auto it = value.find(f.key);
    const std::string at = where + "." + f.key;
    if (it == value.end()) {
      if (f.required) return at + ": missing";
      continue;
    }
    // null is only a value for never-filled lists.
    if (it->is_null() && f.type != Type::ObjList) return at + ": unexpected null";
    if (auto p = checkValue(*it, f, at)) return p;
  }
  return std::nullopt;
}

const std::vector<Field>& EnrollSchema() {
  // The third value is required; entries that leave it out are optional.
  static const std::vector<Field> s = {
      {"enrollment_token", Type::String, true}, {"platform", Type::String, true},
      {"device_id", Type::String, true},        {"hostname", Type::String},
      {"model", Type::String},                  {"os_name", Type::String},
      {"os_version", Type::String},
  };
  return s;
}

const std::vector<Field>& CheckinSchema() {
  // Nested tables are separate statics that the outer table s points to through sub.
  static const std::vector<Field> lock = {
      {"locked", Type::Bool, true},
      {"ui_active", Type::Bool, true},
      {"command_uuid", Type::String, true},
      {"changed_at", Type::Time, true},
  };
  static const std::vector<Field> app = {
      {"name", Type::String, true}, {"version", Type::String}, {"publisher", Type::String}};
  static const std::vector<Field> net = {
      {"name", Type::String, true},
      {"received_bytes", Type::Uint, true},
      {"sent_bytes", Type::Uint, true},
      {"receive_bytes_per_second", Type::Number},
      {"send_bytes_per_second", Type::Number},
  };
  static const std::vector<Field> visit = {
      {"browser", Type::String, true},
      {"profile", Type::String, true},
      {"url", Type::String, true},
      {"visited_at", Type::String, true},
  };
  // The ObjList fields here are required keys yet may hold null.
  static const std::vector<Field> diag = {
      {"recorded_at", Type::String, true},
      {"serial_number", Type::String},
      {"architecture", Type::String, true},
      {"cpu_count", Type::Int, true},
      {"applications", Type::ObjList, true, &app},
      {"applications_status", Type::String, true},
      {"applications_recorded_at", Type::String, true},
      {"network", Type::ObjList, true, &net},
      {"network_status", Type::String, true},
      {"browser", Type::ObjList, true, &visit},
      {"browser_status", Type::String, true},
      {"browser_recorded_at", Type::String, true},
  };
  static const std::vector<Field> s = {
      {"managed_lock", Type::Object, false, &lock},
      {"serial_number", Type::String},
      {"diagnostics", Type::Object, false, &diag},
      {"capabilities", Type::StrList},
      {"latitude", Type::Number},
      {"longitude", Type::Number},
      {"accuracy_m", Type::Number},
      {"battery_level", Type::Int},
      {"is_charging", Type::Bool},
      {"os_version", Type::String},
      {"hostname", Type::String},
      {"uptime_seconds", Type::Int},
      {"agent_version", Type::String},
      {"disk_total_bytes", Type::Uint},
      {"disk_free_bytes", Type::Uint},
      {"memory_total_bytes", Type::Uint},
      {"location_status", Type::String},
      {"location_recorded_at", Type::String},
      {"model", Type::String},
  };
  return s;
}

const std::vector<Field>& ResultSchema() {
  static const std::vector<Field> s = {
      {"restart_required", Type::Bool},
      {"observed_version", Type::String},
      {"command_uuid", Type::String, true},
      {"status", Type::String, true},
      {"message", Type::String},
  };
  return s;
}

const std::vector<Field>& StartSchema() {
  // Empty, so only {} passes; any key is reported as unknown.
  static const std::vector<Field> s = {};
  return s;
}

const std::vector<Field>& SupportSchema() {
  static const std::vector<Field> s = {{"action", Type::String, true}, {"jpeg", Type::String, true}};
  return s;
}

}  // namespace tavrin::devserver
