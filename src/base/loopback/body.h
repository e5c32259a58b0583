#pragma once
// Reading a loopback request body the way the desktop app's requests are
// meant to be read: one JSON value from the start of the (already capped)
// body, anything after that value ignored. A body cut by the cap still
// decodes when its value ends within the bytes that were kept.

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavrin::loopback {

// The first JSON value in body (leading whitespace allowed). Errors: no value,
// a value that does not end within body, invalid UTF-8 in a string, nesting
// deeper than maxDepth.
[[nodiscard]] Result<json::Json> DecodeFirstValue(std::string_view body,
                                                  int maxDepth = json::kMaxDepth);

}  // namespace tavrin::loopback
