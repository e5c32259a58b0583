#pragma once
// One HTTPS exchange over libcurl, and the typed failures it produces.
//
// Every exchange: only https, redirects never followed, a whole-request
// time-out, cancellation from the Context (checked from the transfer-progress
// callback, so it takes effect within about a second), and certificate
// verification against the system's trust: OpenSSL's default verify paths,
// which honour SSL_CERT_FILE / SSL_CERT_DIR, with the host name (or IP
// address) checked by OpenSSL itself so that every certificate problem comes
// back as a verification result.
//
// A transport failure is an Error whose message is
//   <METHOD> "<url>": <cause>
// carrying a TransportError detail, and whose cause carries a NetError detail
// (or is the Context's own cancellation / deadline error). A refused or
// unroutable connection keeps the system error number in the chain.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::api {

// Attached to the outermost error of a failed exchange: which request failed.
struct TransportError : ErrorDetail {
  std::string Method;
  std::string URL;
};

// What kind of network failure happened, as recognised from the failure itself.
struct NetError : ErrorDetail {
  enum class Kind {
    Other,
    Resolve,      // the host name did not resolve
    Connect,      // the TCP connection failed (errno in the chain when known)
    Timeout,      // the exchange's own time limit ran out
    Certificate,  // the peer's certificate failed verification
    NotTLS,       // the peer answered, but not with TLS records
  };
  Kind kind = Kind::Other;
  // For Certificate: OpenSSL's X509_V_ERR_* code and its own description.
  long verifyResult = 0;
  std::string verifyText;
  bool Timeout() const { return kind == Kind::Timeout; }
};

struct Exchange {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const std::string* body = nullptr;  // sent as is when set
  std::chrono::milliseconds timeout{30000};
  // Called once, when the final answer's headers are in and before any body
  // byte is taken, with the status. Returning false stops reading: the
  // exchange then succeeds without a body.
  std::function<bool(int status)> acceptHead;
  // Receives the body in chunks; an error stops the exchange with that error.
  // Unset: the body is collected into Answer::body.
  std::function<Status(std::string_view)> sink;
  // At most this many body bytes are taken; the rest is never read.
  uint64_t bodyLimit = 1 << 20;
  // When true, a failure while reading the body (after the headers) is not an
  // error: what arrived is used.
  bool tolerateBodyErrors = false;
};

struct Answer {
  int status = 0;
  std::string location;  // the Location header, empty when absent
  std::string body;      // when no sink was given
};

// Runs one exchange. Cancellation and the Context's deadline always fail it,
// even while the body is being read.
[[nodiscard]] Result<Answer> Perform(const Context& ctx, const Exchange& ex);

}  // namespace tavrin::api
