/*
 * Parses JSON text into nlohmann values with a NUL check and a depth limit, and turns every
 * library exception into a Fail result. Dump writes ordered values, replacing invalid UTF-8, and
 * can escape HTML-significant characters. The Decode overloads convert one node into a C++ scalar
 * with type and range checks. Fields stores the object's address and a sticky status; its
 * operator() in the header looks up a key and calls these overloads. The Json passed to Fields
 * must therefore outlive it.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tavrin::json {
namespace {

// Thrown from the parser callback to abort the parse; only parse catches it.
struct TooDeep {};

template <class J>
Result<J> parse(std::string_view text, int maxDepth) {
  // The parser treats a NUL byte as the end of input and would silently
  // accept whatever follows it. A raw NUL can never be part of valid JSON.
  if (auto pos = text.find('\0'); pos != std::string_view::npos) {
    return Fail(fmt::format("json: invalid NUL byte at offset {}", pos));
  }
  // The callback's depth is 0 for the outermost container. With maxDepth 128, 128 nested arrays
  // pass, and the 129th opening bracket (depth 128) throws.
  typename J::parser_callback_t cb = [maxDepth](int depth, nlohmann::detail::parse_event_t event,
                                                J&) {
    if ((event == nlohmann::detail::parse_event_t::object_start ||
         event == nlohmann::detail::parse_event_t::array_start) &&
        depth >= maxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    // Iterator input reads every byte (a NUL is just an invalid character),
    // and strict mode refuses anything after the value.
    return J::parse(text.begin(), text.end(), cb, true, false);
  } catch (const TooDeep&) {
    return Fail(fmt::format("json: nesting deeper than {} levels", maxDepth));
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, invalid UTF-8 and trailing bytes reach here as library exceptions; their text
    // gets the "json: " prefix.
    return Fail(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<Json> Parse(std::string_view text, int maxDepth) { return parse<Json>(text, maxDepth); }
Result<OJson> ParseOrdered(std::string_view text, int maxDepth) {
  return parse<OJson>(text, maxDepth);
}

std::string Dump(const OJson& value, DumpOptions opts) {
  // The replace handler substitutes invalid UTF-8 instead of throwing. The false argument
  // (ensure_ascii) writes non-ASCII characters unescaped.
  std::string s = value.dump(opts.indent, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!opts.escapeHTML) return s;
  // Outside strings JSON has no <, > or &, so a plain replacement is exact.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
    // The integer, unsigned and floating-point kinds all map to "number".
    default: return "number";
  }
}

namespace {
tl::unexpected<Error> typeError(const Json& j, const char* want) {
  return Fail(fmt::format("cannot decode {} into {}", TypeName(j), want));
}
}  // namespace

Status Decode(const Json& j, std::string& out) {
  if (!j.is_string()) return typeError(j, "string");
  out = j.get<std::string>();
  return Ok();
}

Status Decode(const Json& j, bool& out) {
  if (!j.is_boolean()) return typeError(j, "bool");
  out = j.get<bool>();
  return Ok();
}

Status Decode(const Json& j, int64_t& out) {
  if (j.is_number_integer()) {
    // The parser stores non-negative literals as unsigned. For example, 9223372036854775808 is
    // unsigned, above the int64 maximum, and is refused.
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail("number out of range for int64");
    }
    out = j.get<int64_t>();
    return Ok();
  }
  // Any float-typed number is refused, including 7.0.
  if (j.is_number_float()) return Fail("cannot decode number with a fraction or exponent into int64");
  return typeError(j, "int64");
}

Status Decode(const Json& j, int& out) {
  int64_t v = 0;
  Status s = Decode(j, v);
  if (!s) return s;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Fail("number out of range for int");
  }
  out = static_cast<int>(v);
  return Ok();
}

Status Decode(const Json& j, uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return Ok();
  }
  // A signed value that is not unsigned is negative, so -1 fails here.
  if (j.is_number_integer()) return Fail("number out of range for uint64");
  if (j.is_number_float()) return Fail("cannot decode number with a fraction or exponent into uint64");
  return typeError(j, "uint64");
}

Status Decode(const Json& j, double& out) {
  if (!j.is_number()) return typeError(j, "float64");
  out = j.get<double>();
  // Refuses infinity and NaN, which a value built in code rather than parsed can hold.
  if (!std::isfinite(out)) return Fail("number out of range for float64");
  return Ok();
}

Status Decode(const Json& j, Time& out) {
  if (!j.is_string()) return typeError(j, "time");
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status Decode(const Json& j, Json& out) {
  out = j;
  return Ok();
}

// For null, obj_ stays null and the status stays Ok. Every later field lookup is then skipped, and
// fields keep their defaults.
Fields::Fields(const Json& j, std::string_view what) : what_(what) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    status_ = Fail(fmt::format("cannot decode {} into {}", TypeName(j), what_));
  }
}

// Unlike operator(), this returns a present null node instead of treating it as missing. It
// returns null when the key is absent or the input was not an object.
const Json* Fields::Raw(const char* key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

}  // namespace tavrin::json
