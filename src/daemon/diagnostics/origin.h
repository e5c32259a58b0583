#pragma once
// Browser visits leave the machine as origins only: never a path, query,
// fragment or credentials.

#include <string>
#include <string_view>

namespace tavrin::diagnostics {

// "scheme://host[:port]" for an http or https URL with a host, the port kept
// only when the URL names one; empty for anything else (other schemes, no
// host, host and port longer than 2000 bytes, text that does not parse).
std::string ReduceOrigin(std::string_view url);

}  // namespace tavrin::diagnostics
