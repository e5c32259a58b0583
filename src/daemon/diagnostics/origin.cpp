#include "diagnostics/origin.h"

#include <curl/curl.h>

#include <memory>

namespace tavrin::diagnostics {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

bool getPart(CURLU* u, CURLUPart part, std::string& out) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  CurlText owned(raw);
  out = raw;
  return true;
}

}  // namespace

std::string ReduceOrigin(std::string_view url) {
  // The parser is lenient about "http:///x" (it takes "x" as the host); a URL
  // whose authority is empty has no host and does not qualify.
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (char c : url.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return {};  // "://" further on, after a scheme written without "//"
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#' ||
      rest.front() == '\\') {
    return {};
  }
  if (url.find('\0') != std::string_view::npos) return {};

  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return {};
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme, host, port;
  if (!getPart(u.get(), CURLUPART_SCHEME, scheme)) return {};
  if (scheme != "http" && scheme != "https") return {};
  if (!getPart(u.get(), CURLUPART_HOST, host) || host.empty()) return {};
  std::string hostPort = host;
  if (getPart(u.get(), CURLUPART_PORT, port) && !port.empty()) hostPort += ":" + port;
  if (hostPort.size() > 2000) return {};
  return scheme + "://" + hostPort;
}

}  // namespace tavrin::diagnostics
