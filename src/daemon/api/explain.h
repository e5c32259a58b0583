#pragma once
// Plain-language explanations of failed check-ins and enrollments: one
// sentence for the person at the computer (shown in the desktop app through
// the status file, and logged). Failure answers, the server's refusal codes
// and the common transport failures are recognised from the failure itself
// (the APIError, TransportError and NetError details and system error numbers
// in its chain); every other failure's own text passes through unchanged.

#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "base/error.h"

namespace tavrin::api {

// The sentence for a failure; the empty string for none.
std::string Describe(const Error* failure);
inline std::string Describe(const Error& failure) { return Describe(&failure); }

// The sentence for a failure answer of the server.
std::string DescribeHTTP(const APIError& answer);

// The refusal code ("error" when it is a JSON string, trimmed to 64 code
// points) and message ("message" when a string, trimmed to 200) of a body.
std::pair<std::string, std::string> ServerReason(std::string_view body);

// True when the failure is, or wraps, a network failure that reports itself
// as a time-out.
bool IsTimeout(const Error& failure);

// Leading and trailing white space removed; longer than `limit` code points:
// the first `limit` followed by "…".
std::string TrimLimit(std::string_view text, size_t limit);

}  // namespace tavrin::api
