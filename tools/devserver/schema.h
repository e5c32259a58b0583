#pragma once
// Strict checks of the JSON that an agent sends, as a production server would
// make them: every documented key with its JSON type, required keys present,
// no unknown keys. A mistake on the wire becomes a 400 answer that names it.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavrin::devserver {

enum class Type {
  String,
  Bool,
  Int,      // a whole number that fits int64
  Uint,     // a whole number >= 0
  Number,   // any finite number
  Time,     // an RFC 3339 string
  Object,   // checked against `sub`
  ObjList,  // null or a list of objects checked against `sub`
  StrList,  // a list of strings
};

struct Field {
  const char* key;
  Type type;
  bool required = false;
  const std::vector<Field>* sub = nullptr;
};

// The first problem found, or none.
std::optional<std::string> Check(const json::Json& value, const std::vector<Field>& schema,
                                 const std::string& where);

const std::vector<Field>& EnrollSchema();
const std::vector<Field>& CheckinSchema();
const std::vector<Field>& ResultSchema();
const std::vector<Field>& StartSchema();
const std::vector<Field>& SupportSchema();

}  // namespace tavrin::devserver
