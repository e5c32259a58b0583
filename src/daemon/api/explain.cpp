/*
 * Turns failures from the client into one-sentence explanations for people. When the failure
 * carries an APIError, DescribeHTTP maps redirects, known server codes and status ranges to fixed
 * sentences. Otherwise Describe takes the host from the innermost transport node and the failure
 * kind from the first NetError in the chain. It then tests resolution, refused or unreachable
 * errno, time-outs, certificate checks, non-TLS answers and decode failures in that order, and
 * falls back to the transport's message. TrimLimit and ServerReason keep server-supplied text
 * bounded in code points.
 */
#include "api/explain.h"

#include <cerrno>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include <fmt/format.h>

#include "api/transport.h"
#include "base/json.h"

namespace tavrin::api {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the input rather than a copy, so the result must not outlive text.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Length in bytes of the UTF-8 sequence starting at s[i]; an invalid byte
// counts as one code point of its own.
size_t seqLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte picks the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. For
  // example, 0xE2 >> 4 is 0xE, so 3. Any other lead byte counts as 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the string counts as one byte, so the caller never reads past
  // the end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// "host" or "host:port" (the port only when the URL names one).
std::string hostOfURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // A URL that does not parse gives an empty host, and CURLU_NON_SUPPORT_SCHEME lets schemes other
  // than http(s) parse.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
    out += ":";
    out += port;
    curl_free(port);
  }
  return out;
}

// The member of the chain that carries the transport failure, if any.
const Error* transportNode(const Error& failure) {
  // Returns null when the head is not a TransportError; otherwise it returns the last of the
  // unbroken run of TransportError links from the head.
  for (const Error* e = &failure; e != nullptr; e = e->Cause()) {
    if (e->As<TransportError>() == nullptr) return nullptr;
    if (e->Cause() == nullptr || e->Cause()->As<TransportError>() == nullptr) return e;
  }
  return nullptr;
}

bool chainStartsWith(const Error& failure, std::string_view prefix) {
  for (const Error* e = &failure; e != nullptr; e = e->Cause()) {
    if (e->Message().starts_with(prefix)) return true;
  }
  return false;
}

bool unknownAuthority(long v) {
  switch (v) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

bool nameMismatch(long v) {
  return v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

}  // namespace

// Counts code points, not bytes. With limit 3, "abcd" becomes "abc…" and "abc" stays "abc",
// because the loop ends before count reaches the limit. Limit 0 turns any non-empty text into "…".
std::string TrimLimit(std::string_view text, size_t limit) {
  std::string_view t = trimSpace(text);
  size_t count = 0, i = 0;
  while (i < t.size()) {
    if (count == limit) return std::string(t.substr(0, i)) + "\u2026";
    i += seqLen(t, i);
    ++count;
  }
  return std::string(t);
}

std::pair<std::string, std::string> ServerReason(std::string_view body) {
  auto j = json::Parse(body);
  // A body that is not JSON, or not a JSON object, yields an empty code and message.
  if (!j || !j->is_object()) return {};
  std::string code, message;
  if (auto it = j->find("error"); it != j->end() && it->is_string()) {
    code = it->get<std::string>();
  }
  if (auto it = j->find("message"); it != j->end() && !it->is_null()) {
    // A message of any other type makes the body unreadable as a refusal.
    if (!it->is_string()) return {};
    message = it->get<std::string>();
  }
  // The code is bounded to 64 code points and the message to 200, so a hostile or huge body cannot
  // flood the sentence.
  return {TrimLimit(code, 64), TrimLimit(message, 200)};
}

bool IsTimeout(const Error& failure) {
  for (const Error* e = &failure; e != nullptr; e = e->Cause()) {
    if (const auto* ne = e->As<NetError>(); ne != nullptr && ne->Timeout()) return true;
  }
  return false;
}

std::string DescribeHTTP(const APIError& a) {
  if (a.Status >= 300 && a.Status <= 399) {
    if (!a.Location.empty()) {
      return fmt::format(
          "The workspace redirected the agent to {} (HTTP {}). The address in the enrollment file "
          "is not the one the server expects \u2014 download a new file.",
          a.Location, a.Status);
    }
    return fmt::format(
        "The workspace redirected the agent (HTTP {}). Download a new enrollment file.", a.Status);
  }
  auto [code, message] = ServerReason(a.Body);
  // Known codes are checked before any status range, so a recognised code wins over 404, 429 or
  // 5xx.
  if (code == "invalid_token" || code == "missing_token") {
    return "Tavrin no longer accepts this computer's access token. Download a new enrollment "
           "file to reconnect.";
  }
  if (code == "device_missing") {
    return "The device this file was made for has been deleted in Tavrin. Add the device again "
           "and download a new file.";
  }
  if (code == "platform_mismatch") {
    return "This enrollment file is for a different operating system. Download the file for "
           "this computer.";
  }
  if (code == "invalid_enrollment_token") {
    return "This enrollment file is no longer valid: it was already used, replaced by a newer "
           "one, or has expired. Download a new one from Tavrin.";
  }
  if (a.Status == 404) {
    return "The workspace has no agent API at this address (HTTP 404). Check the workspace "
           "address in the enrollment file.";
  }
  if (a.Status == 429) {
    return "Tavrin is rate-limiting this computer (HTTP 429). It will retry automatically.";
  }
  // Every status from 500 up counts as a server error, whatever the body says.
  if (a.Status >= 500) {
    return fmt::format(
        "Tavrin had a server error (HTTP {}). It will retry automatically; tell your "
        "administrator if it continues.",
        a.Status);
  }
  // A non-blank message is preferred over the code; when both are empty, only the status is shown.
  std::string reason = !trimSpace(message).empty() ? message : code;
  if (!reason.empty()) return fmt::format("Tavrin refused the request (HTTP {}): {}", a.Status, reason);
  return fmt::format("Tavrin refused the request (HTTP {}).", a.Status);
}

std::string Describe(const Error* failure) {
  if (failure == nullptr) return {};
  const Error& err = *failure;
  if (const auto* a = err.As<APIError>()) return DescribeHTTP(*a);

  const Error* node = transportNode(err);
  std::string host;
  if (node != nullptr) host = hostOfURL(node->As<TransportError>()->URL);
  // A host that is only white space is treated as no host, so the sentences fall back to "the
  // workspace".
  if (trimSpace(host).empty()) host.clear();
  // Three variants fit the three places the host appears: after a word, after a word with a
  // fallback, and at the start of a sentence.
  const std::string spacedHost = host.empty() ? "" : " " + host;
  const std::string spacedHostOrWorkspace = host.empty() ? " the workspace" : " " + host;
  const std::string hostOrWorkspace = host.empty() ? "The workspace" : host;

  const NetError* net = nullptr;
  // Stops at the first NetError in the chain, starting from the outermost link.
  for (const Error* e = &err; e != nullptr && net == nullptr; e = e->Cause()) net = e->As<NetError>();

  if (net != nullptr && net->kind == NetError::Kind::Resolve) {
    return fmt::format(
        "Cannot find{}: the name does not resolve. Check this computer's internet or DNS, and "
        "that the workspace address in the enrollment file is right.",
        spacedHost);
  }
  const int errnum = err.Errno();
  if (errnum == ECONNREFUSED) {
    return fmt::format(
        "{} refused the connection. The server is reachable but nothing is accepting HTTPS on it.",
        hostOrWorkspace);
  }
  if (errnum == ENETUNREACH || errnum == EHOSTUNREACH) {
    return fmt::format("No network route to{}. Check this computer's network connection or VPN.",
                       spacedHost);
  }
  if (err.IsDeadline() || IsTimeout(err)) {
    return fmt::format("Timed out waiting for{}. A firewall or proxy may be blocking it.",
                       spacedHostOrWorkspace);
  }
  if (net != nullptr && net->kind == NetError::Kind::Certificate) {
    if (unknownAuthority(net->verifyResult)) {
      return fmt::format(
          "The certificate presented by{} is not trusted on this computer (often a proxy or "
          "firewall inspecting HTTPS).",
          spacedHostOrWorkspace);
    }
    if (nameMismatch(net->verifyResult)) {
      return fmt::format("The certificate presented by{} is for a different name: {}.",
                         spacedHostOrWorkspace, net->verifyText);
    }
    return fmt::format("The certificate presented by{} is invalid: {}.", spacedHostOrWorkspace,
                       net->verifyText);
  }
  if (net != nullptr && net->kind == NetError::Kind::NotTLS) {
    return fmt::format(
        "{} did not answer with HTTPS. Check the workspace address in the enrollment file.",
        hostOrWorkspace);
  }
  // Checked after every network kind, so a transport failure is never reported as a bad answer.
  if (chainStartsWith(err, "decode response")) {
    return "The workspace answered with something that is not the agent API (is the address a "
           "login or proxy page?).";
  }
  // Without a transport node carrying a URL there is no host to name, so the raw message is
  // returned.
  if (node == nullptr || node->As<TransportError>()->URL.empty()) return err.Message();
  // Uses the message of the cause the transport node wraps, when there is one, and otherwise the
  // node's own message.
  const std::string& inner = node->Cause() != nullptr ? node->Cause()->Message() : node->Message();
  return fmt::format("Could not reach{}: {}", spacedHostOrWorkspace, inner);
}

}  // namespace tavrin::api
