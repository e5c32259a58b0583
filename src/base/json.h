#pragma once
// JSON reading and writing on nlohmann/json with the house rules:
//  - Parse refuses anything after the value (NUL bytes included) and nesting
//    deeper than a fixed limit, with an error rather than a crash;
//  - typed reading: a wrong JSON type fails the whole record, a missing key or
//    null leaves the field's zero value, unknown keys are ignored;
//  - writing keeps insertion order (ordered_json), replaces invalid UTF-8
//    instead of throwing, and can escape <, > and & like browsers expect.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrin::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

Result<Json> Parse(std::string_view text, int maxDepth = kMaxDepth);
Result<OJson> ParseOrdered(std::string_view text, int maxDepth = kMaxDepth);

struct DumpOptions {
  int indent = -1;           // -1 compact, otherwise spaces per level
  bool escapeHTML = false;   // write <, >, & as \u003c, \u003e, \u0026
};
std::string Dump(const OJson& value, DumpOptions opts = {});
inline std::string DumpCompact(const OJson& v) { return Dump(v); }
inline std::string DumpIndent(const OJson& v) { return Dump(v, {.indent = 2}); }

// ---- typed reading ----
// Decode overloads for the field types records use. Records add their own
// `Status Decode(const Json&, T&)` in their namespace (found by lookup).
Status Decode(const Json& j, std::string& out);
Status Decode(const Json& j, bool& out);
Status Decode(const Json& j, int64_t& out);
Status Decode(const Json& j, int& out);
Status Decode(const Json& j, uint64_t& out);
Status Decode(const Json& j, double& out);
// An RFC 3339 string.
Status Decode(const Json& j, Time& out);
Status Decode(const Json& j, Json& out);

const char* TypeName(const Json& j);

template <class T>
Status Decode(const Json& j, std::vector<T>& out);
template <class T>
Status Decode(const Json& j, std::optional<T>& out);
template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out);

// Walks one JSON object's fields; the first failure sticks.
class Fields {
 public:
  // `what` names the record in error messages. Null reads as an empty object;
  // any other non-object is an error.
  Fields(const Json& j, std::string_view what);

  template <class T>
  Fields& operator()(const char* key, T& out) {
    if (!status_ || obj_ == nullptr) return *this;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return *this;
    Status s = Decode(*it, out);
    if (!s) status_ = Fail(s.error().Prefix(std::string(what_) + "." + key));
    return *this;
  }
  const Json* Raw(const char* key) const;
  Status status() const { return status_; }

 private:
  const Json* obj_ = nullptr;
  std::string what_;
  Status status_;
};

template <class T>
Status Decode(const Json& j, std::vector<T>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(std::string("cannot decode ") + TypeName(j) + " into array");
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (!e.is_null()) {
      Status s = Decode(e, item);
      if (!s) return s;
    }
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  T v{};
  Status s = Decode(j, v);
  if (!s) return s;
  out = std::move(v);
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(std::string("cannot decode ") + TypeName(j) + " into object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    Status s = Decode(it.value(), v);
    if (!s) return s;
    out[it.key()] = std::move(v);
  }
  return Ok();
}

// Parses text as one JSON object into a record with a Decode overload.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return Decode(*j, out);
}

}  // namespace tavrin::json
