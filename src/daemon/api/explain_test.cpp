#include "api/explain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/transport.h"
#include "base/fd.h"
#include "testing/testsupport.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/http.h"

namespace tavrin::api {
namespace {

using devserver::CertAuthority;
using devserver::HttpServer;
using devserver::LeafOptions;
using devserver::ServerOptions;

const std::string kLogin =
    "The workspace answered with something that is not the agent API (is the address a login or "
    "proxy page?).";

struct HTTPCase {
  int status;
  std::string body;
  std::string location;
  std::string want;
};

TEST(DescribeHTTP, EverySentence) {
  const std::string longMessage(250, 'm');
  const HTTPCase cases[] = {
      {302, "", "https://login.example.test/sso",
       "The workspace redirected the agent to https://login.example.test/sso (HTTP 302). The "
       "address in the enrollment file is not the one the server expects \u2014 download a new "
       "file."},
      {301, "", "https://other.example.test/",
       "The workspace redirected the agent to https://other.example.test/ (HTTP 301). The address "
       "in the enrollment file is not the one the server expects \u2014 download a new file."},
      {307, "", "", "The workspace redirected the agent (HTTP 307). Download a new enrollment file."},
      {302, R"({"error":"invalid_token"})", "",
       "The workspace redirected the agent (HTTP 302). Download a new enrollment file."},
      {401, R"({"error":"invalid_token"})", "",
       "Tavrin no longer accepts this computer's access token. Download a new enrollment file to "
       "reconnect."},
      {401, R"({"error":"missing_token","message":"x"})", "",
       "Tavrin no longer accepts this computer's access token. Download a new enrollment file to "
       "reconnect."},
      {403, R"({"error":"device_missing"})", "",
       "The device this file was made for has been deleted in Tavrin. Add the device again and "
       "download a new file."},
      {403, R"({"error":"platform_mismatch"})", "",
       "This enrollment file is for a different operating system. Download the file for this "
       "computer."},
      {400, R"({"error":"invalid_enrollment_token","message":"used"})", "",
       "This enrollment file is no longer valid: it was already used, replaced by a newer one, or "
       "has expired. Download a new one from Tavrin."},
      {500, R"({"error":"  invalid_token  "})", "",
       "Tavrin no longer accepts this computer's access token. Download a new enrollment file to "
       "reconnect."},
      {400, R"({"error":"Invalid_Token"})", "", "Tavrin refused the request (HTTP 400): Invalid_Token"},
      {404, "not found", "",
       "The workspace has no agent API at this address (HTTP 404). Check the workspace address in "
       "the enrollment file."},
      {429, "", "", "Tavrin is rate-limiting this computer (HTTP 429). It will retry automatically."},
      {500, "", "",
       "Tavrin had a server error (HTTP 500). It will retry automatically; tell your "
       "administrator if it continues."},
      {503, "<html>down</html>", "",
       "Tavrin had a server error (HTTP 503). It will retry automatically; tell your "
       "administrator if it continues."},
      {400, R"({"error":"bad_thing","message":"   Please slow down.   "})", "",
       "Tavrin refused the request (HTTP 400): Please slow down."},
      {400, R"({"error":"bad_thing","message":"   "})", "",
       "Tavrin refused the request (HTTP 400): bad_thing"},
      {400, R"({"error":"bad","message":")" + longMessage + R"("})", "",
       "Tavrin refused the request (HTTP 400): " + std::string(200, 'm') + "\u2026"},
      {400, R"({"error":{"code":1}})", "", "Tavrin refused the request (HTTP 400)."},
      {400, R"({"error":"bad","message":7})", "", "Tavrin refused the request (HTTP 400)."},
      {418, "not json", "", "Tavrin refused the request (HTTP 418)."},
      {400, R"(["invalid_token"])", "", "Tavrin refused the request (HTTP 400)."},
  };
  for (const auto& c : cases) {
    Error e = MakeAPIError(c.status, c.body, c.location);
    EXPECT_EQ(Describe(e), c.want) << c.status << " " << c.body;
    // Found anywhere in the chain.
    EXPECT_EQ(Describe(e.Prefix("checkin")), c.want) << c.status << " " << c.body;
  }
}

TEST(DescribeHTTP, APIErrorTextAndFields) {
  Error e = MakeAPIError(403, "denied", "https://x.test/");
  EXPECT_EQ(e.Message(), "http 403: denied");
  const auto* a = e.Prefix("outer").As<APIError>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, 403);
  EXPECT_EQ(a->Body, "denied");
  EXPECT_EQ(a->Location, "https://x.test/");
}

TEST(ServerReason, TrimsCodeAndMessageByCodePoints) {
  auto [code, message] = ServerReason(
      R"({"error":")" + std::string(70, 'c') + R"(","message":")" + std::string(199, 'a') +
      "\u00e9\u00e9" + R"("})");
  EXPECT_EQ(code, std::string(64, 'c') + "\u2026");
  EXPECT_EQ(message, std::string(199, 'a') + "\u00e9\u2026");
  EXPECT_EQ(TrimLimit("  \u00e9t\u00e9  ", 3), "\u00e9t\u00e9");
  EXPECT_EQ(ServerReason("{}"), (std::pair<std::string, std::string>{}));
}

TEST(Describe, NoFailureAndOwnTexts) {
  EXPECT_EQ(Describe(nullptr), "");
  for (const char* text :
       {"workspace did not accept the check-in",
        "management access revoked; a new enrollment file is required",
        "This enrollment file has expired. Download a new one from Tavrin."}) {
    EXPECT_EQ(Describe(Error(text)), text);
  }
  // A decoding failure anywhere in the chain reads as a login or proxy page.
  EXPECT_EQ(Describe(Error("json: bad").Prefix("decode response")), kLogin);
}

TEST(Describe, ContextDeadlineIsATimeout) {
  EXPECT_EQ(Describe(Error::DeadlineExceeded()),
            "Timed out waiting for the workspace. A firewall or proxy may be blocking it.");
}

TEST(Describe, UnroutableNetworkByErrorNumber) {
  // No loopback peer can produce these; the system error numbers are what a
  // real failure carries.
  for (int errnum : {ENETUNREACH, EHOSTUNREACH}) {
    EXPECT_EQ(Describe(Error::System(errnum, "connect").Prefix("checkin")),
              "No network route to. Check this computer's network connection or VPN.");
  }
}

// ---- real failures on loopback ----

class RealFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = CertAuthority::Create("Trusted test CA");
    ASSERT_TRUE(ca) << ca.error().Message();
    trusted_ = std::make_unique<CertAuthority>(std::move(*ca));
    caFile_ = dir_ / "ca.pem";
    testing::WriteFile(caFile_, trusted_->PEM().certPEM);
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }

  // A TLS (or plain) server answering every request with {"ok":true}.
  std::unique_ptr<HttpServer> serve(bool tls, const devserver::KeyAndCert& kc) {
    ServerOptions o;
    o.tls = tls;
    o.certPEM = kc.certPEM;
    o.keyPEM = kc.keyPEM;
    auto s = HttpServer::Start(o, [](const devserver::Request&) {
      devserver::Response r;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = R"({"ok":true})";
      return r;
    });
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  devserver::KeyAndCert leaf(const LeafOptions& o) {
    auto kc = trusted_->Issue(o);
    EXPECT_TRUE(kc) << kc.error().Message();
    return kc ? *kc : devserver::KeyAndCert{};
  }

  Error checkinFailure(const std::string& base, ClientOptions opts = {},
                       const Context& ctx = Context::Background()) {
    Client c(base, opts);
    c.SetAgentToken("token");
    auto r = c.Checkin(ctx, CheckinRequest{});
    EXPECT_FALSE(r.has_value()) << "expected a failure from " << base;
    return r ? Error("unexpected success") : r.error();
  }

  testing::TempDir dir_;
  std::unique_ptr<CertAuthority> trusted_;
  std::string caFile_;
};

TEST_F(RealFailures, TrustedServerWorks) {
  auto s = serve(true, leaf(LeafOptions{}));
  ASSERT_TRUE(s);
  Client c(s->URL());
  auto r = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->OK);
}

TEST_F(RealFailures, RefusedConnectionNamesHostAndPort) {
  int port = 0;
  {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }  // closed, nothing listens there
  Error e = checkinFailure(fmt::format("https://127.0.0.1:{}", port));
  EXPECT_EQ(e.Errno(), ECONNREFUSED);
  EXPECT_NE(e.As<TransportError>(), nullptr);
  EXPECT_EQ(Describe(e), fmt::format("127.0.0.1:{} refused the connection. The server is "
                                     "reachable but nothing is accepting HTTPS on it.",
                                     port));
}

TEST_F(RealFailures, NameThatDoesNotResolve) {
  Error e = checkinFailure("https://tavrin-no-such-host.invalid");
  const auto* net = e.As<NetError>();
  ASSERT_NE(net, nullptr) << e.Message();
  if (net->kind != NetError::Kind::Resolve) GTEST_SKIP() << "resolver unavailable: " << e.Message();
  EXPECT_EQ(Describe(e),
            "Cannot find tavrin-no-such-host.invalid: the name does not resolve. Check this "
            "computer's internet or DNS, and that the workspace address in the enrollment file is "
            "right.");
  // The same failure without the request that named the URL.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(Describe(*e.Cause()),
            "Cannot find: the name does not resolve. Check this computer's internet or DNS, and "
            "that the workspace address in the enrollment file is right.");
}

TEST_F(RealFailures, PlainHTTPServerOnTheHTTPSPort) {
  auto s = serve(false, {});
  ASSERT_TRUE(s);
  Error e = checkinFailure(fmt::format("https://127.0.0.1:{}", s->Port()));
  EXPECT_EQ(Describe(e), fmt::format("127.0.0.1:{} did not answer with HTTPS. Check the workspace "
                                     "address in the enrollment file.",
                                     s->Port()));
}

TEST_F(RealFailures, UntrustedAuthority) {
  auto other = CertAuthority::Create("Inspecting proxy CA");
  ASSERT_TRUE(other);
  auto kc = other->Issue(LeafOptions{});
  ASSERT_TRUE(kc);
  auto s = serve(true, *kc);
  ASSERT_TRUE(s);
  Error e = checkinFailure(s->URL());
  EXPECT_EQ(Describe(e), fmt::format("The certificate presented by 127.0.0.1:{} is not trusted on "
                                     "this computer (often a proxy or firewall inspecting HTTPS).",
                                     s->Port()));
}

TEST_F(RealFailures, CertificateForAnotherName) {
  LeafOptions o;
  o.commonName = "other.example.test";
  o.dnsNames = {"other.example.test"};
  o.ipAddresses = {};
  auto s = serve(true, leaf(o));
  ASSERT_TRUE(s);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Error e = checkinFailure(fmt::format("https://{}:{}", host, s->Port()));
    const auto* net = e.As<NetError>();
    ASSERT_NE(net, nullptr) << e.Message();
    EXPECT_EQ(Describe(e),
              fmt::format("The certificate presented by {}:{} is for a different name: {}.", host,
                          s->Port(), net->verifyText));
    EXPECT_FALSE(net->verifyText.empty());
  }
}

TEST_F(RealFailures, ExpiredCertificate) {
  LeafOptions o;
  o.notBeforeOffset = -10 * 24 * 3600;
  o.notAfterOffset = -24 * 3600;
  auto s = serve(true, leaf(o));
  ASSERT_TRUE(s);
  Error e = checkinFailure(s->URL());
  EXPECT_EQ(Describe(e), fmt::format("The certificate presented by 127.0.0.1:{} is invalid: "
                                     "certificate has expired.",
                                     s->Port()));
}

TEST_F(RealFailures, ServerThatNeverAnswers) {
  // Listens (the kernel completes the connection) but never accepts or speaks.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd.get(), 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string want = fmt::format(
      "Timed out waiting for 127.0.0.1:{}. A firewall or proxy may be blocking it.", port);

  ClientOptions quick;
  quick.Timeout = std::chrono::seconds(1);
  Error e = checkinFailure(fmt::format("https://127.0.0.1:{}", port), quick);
  EXPECT_TRUE(IsTimeout(e)) << e.Message();
  EXPECT_EQ(Describe(e), want);

  // The caller's own deadline reads the same.
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(500));
  Error d = checkinFailure(fmt::format("https://127.0.0.1:{}", port), {}, ctx);
  EXPECT_TRUE(d.IsDeadline()) << d.Message();
  EXPECT_EQ(Describe(d), want);
}

TEST_F(RealFailures, OtherTransportFailuresKeepTheirCause) {
  // Only https is spoken; the refusal is libcurl's own.
  Error e = checkinFailure("http://127.0.0.1:9");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(Describe(e), "Could not reach 127.0.0.1:9: " + e.Cause()->Message());
  EXPECT_TRUE(e.Message().starts_with("POST \"http://127.0.0.1:9/api/v1/mdm/agent/checkin\": "))
      << e.Message();
}

TEST_F(RealFailures, CancelledRequest) {
  auto c = Context::Background().WithCancel();
  c.cancel();
  Error e = checkinFailure("https://127.0.0.1:9", {}, c.ctx);
  EXPECT_TRUE(e.IsCanceled());
  EXPECT_EQ(Describe(e), "Could not reach 127.0.0.1:9: context canceled");
}

}  // namespace
}  // namespace tavrin::api
