#include "app/lock/bridgeurl.h"

#include <gtest/gtest.h>

namespace tavrin::app::lock {
namespace {

TEST(BridgeURLTest, OnlyTheLoopbackAddressWithAPort) {
  struct Case {
    const char* url;
    std::optional<int> port;
  } cases[] = {
      {"http://127.0.0.1:5555", 5555},
      {"http://127.0.0.1:1", 1},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:5555/", 5555},
      {"http://127.0.0.1:5555/some/path", 5555},
      {"http://127.0.0.1:5555?q=1#f", 5555},
      {"http://localhost:5555", std::nullopt},
      {"https://127.0.0.1:5555", std::nullopt},
      {"HTTP://127.0.0.1:5555", std::nullopt},
      {"ftp://127.0.0.1:5555", std::nullopt},
      {"http://user@127.0.0.1:5555", std::nullopt},
      {"http://user:pw@127.0.0.1:5555", std::nullopt},
      {"http://:pw@127.0.0.1:5555", std::nullopt},
      {"http://127.0.0.1:5555@evil.example", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:/x", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:99999999999", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http://127.0.0.1:5555x", std::nullopt},
      {"http://127.0.0.1.evil.example:5555", std::nullopt},
      {"http://127.1:5555", std::nullopt},
      {"http://[::1]:5555", std::nullopt},
      {"http://0.0.0.0:5555", std::nullopt},
      {" http://127.0.0.1:5555", std::nullopt},
      {"http://127.0.0.1:5555 ", std::nullopt},
      {"//127.0.0.1:5555", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgePort(c.url), c.port) << c.url;
}

TEST(BridgeURLTest, RequestURLNamesOnlyPortAndRoute) {
  EXPECT_EQ(BridgeRequestURL(5555, QStringLiteral("presence")).toString(),
            QStringLiteral("http://127.0.0.1:5555/presence"));
  EXPECT_EQ(BridgeRequestURL(1, QStringLiteral("unlock")).toString(),
            QStringLiteral("http://127.0.0.1:1/unlock"));
}

}  // namespace
}  // namespace tavrin::app::lock
