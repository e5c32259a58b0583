#include "diagnostics/origin.h"

#include <gtest/gtest.h>

namespace tavrin::diagnostics {
namespace {

TEST(ReduceOrigin, Table) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://example.com/path?q=1#frag", "https://example.com"},
      {"http://example.com", "http://example.com"},
      {"HTTPS://Example.COM/", "https://Example.COM"},
      {"https://user:secret@intranet.example:8443/a/b?token=x", "https://intranet.example:8443"},
      {"http://example.com:80/", "http://example.com:80"},
      {"https://[2001:db8::1]:9443/x", "https://[2001:db8::1]:9443"},
      {"https://example.com:/x", "https://example.com"},
      // Not web pages, or no host.
      {"file:///Users/alice/secret.pdf", ""},
      {"data:text/html,<b>hi</b>", ""},
      {"javascript:alert(document.cookie)", ""},
      {"about:blank", ""},
      {"chrome://settings/", ""},
      {"ftp://files.example/x", ""},
      {"http:///path/only", ""},
      {"http://", ""},
      {"http:/example.com/x", ""},
      {"http:/x?next=http://evil.example", ""},
      {"example.com/no-scheme", ""},
      {"", ""},
      {"https://exa mple.com/", ""},
      {"https://example.com:99999/", ""},
      {std::string("https://example.com\0.evil/", 26), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceOrigin(c.url), c.want) << c.url;
}

TEST(ReduceOrigin, HostLengthLimit) {
  // 2000 bytes of host and port pass, one more does not.
  std::string label(63, 'a');
  std::string host;
  while (host.size() + 64 <= 1994) host += label + ".";
  host += std::string(1994 - host.size(), 'b');
  ASSERT_EQ(host.size(), 1994u);
  EXPECT_EQ(ReduceOrigin("https://" + host + ":12345/x"), "https://" + host + ":12345");
  EXPECT_EQ(ReduceOrigin("https://" + host + "c:12345/x"), "");
}

}  // namespace
}  // namespace tavrin::diagnostics
