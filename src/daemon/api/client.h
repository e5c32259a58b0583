#pragma once
// The client of the management server's agent API: JSON over HTTPS below
// "<base>/api/v1/mdm/agent".
//
// Every request has a whole-request time-out (30 s; 15 minutes for artifact
// downloads), never follows a redirect (the redirect answer is returned as an
// APIError), speaks only https and is cancelled by its Context.
//
// Failures:
//  - transport failures (name resolution, refused connection, TLS, time-out,
//    cancellation) are returned unchanged from the transport (see transport.h)
//    for Describe to explain;
//  - answers outside 200..299 become an Error "http %d: %s" carrying an
//    APIError detail (inspect with err.As<api::APIError>());
//  - a 2xx answer that does not decode fails with "decode response: ...";
//    an empty 2xx body leaves the answer at its zero values.
//
// A Client may be used from several threads at once once its token is set; it
// holds no per-request state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrin::api {

inline constexpr std::string_view kAgentPath = "/api/v1/mdm/agent";
// Answers are read up to this many bytes; the rest is never read.
inline constexpr size_t kMaxAnswerBytes = 1048576;
// 512 MiB plus one byte, so the writer can tell an over-size artifact from one
// of exactly 512 MiB.
inline constexpr uint64_t kMaxArtifactRead = 536870913;

// A failure answer from the server.
struct APIError : ErrorDetail {
  int Status = 0;
  std::string Body;      // at most the first 1 MiB, white space trimmed
  std::string Location;  // the Location header, empty when absent
  std::string Message() const;  // "http %d: %s"
};

// An error whose message is "http %d: %s" and which carries the APIError.
Error MakeAPIError(int status, std::string body, std::string location);

// Receives a downloaded artifact in chunks; an error stops the download.
using Writer = std::function<Status(std::string_view chunk)>;

struct ClientOptions {
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds DownloadTimeout{std::chrono::minutes(15)};
  // Bytes of an artifact copied at most; tests lower it to exercise the bound
  // without moving half a gigabyte.
  uint64_t ArtifactReadLimit = kMaxArtifactRead;
};

class Client {
 public:
  // The base address loses all trailing "/" characters. No token yet.
  explicit Client(std::string_view base, ClientOptions opts = {});
  static Client New(std::string_view base) { return Client(base); }

  void SetAgentToken(std::string token) { agentToken_ = std::move(token); }
  const std::string& AgentToken() const { return agentToken_; }
  const std::string& Base() const { return base_; }
  // base + "/api/v1/mdm/agent" + suffix
  std::string URL(std::string_view suffix) const;

  // POST /enroll, never with an Authorization header.
  [[nodiscard]] Result<EnrollResponse> Enroll(const Context& ctx, const EnrollRequest& req) const;
  // POST /checkin with the bearer token.
  [[nodiscard]] Result<CheckinResponse> Checkin(const Context& ctx,
                                                const CheckinRequest& req) const;
  // Result delivery: POST /result with the bearer token, no answer record.
  [[nodiscard]] Status SendResult(const Context& ctx, const ResultRequest& result) const;
  // POST /software/<uuid>/start with {}; returns the answer's "allowed".
  [[nodiscard]] Result<bool> StartSoftware(const Context& ctx, std::string_view commandUUID) const;
  // GET /software/<uuid>/artifact into the writer. A status other than 200
  // fails with "package download HTTP %d" and writes nothing; otherwise at
  // most kMaxArtifactRead bytes are copied, and the copy's error is returned.
  [[nodiscard]] Status DownloadSoftware(const Context& ctx, std::string_view commandUUID,
                                        const Writer& writer) const;

  // The generic request. `body` (when set) is serialised and sent; `decode`
  // (when set) receives a non-empty 2xx answer parsed as JSON. The token is
  // sent as a bearer token when non-empty.
  [[nodiscard]] Status Do(const Context& ctx, std::string_view method, const std::string& url,
                          const std::string& token, const Result<json::OJson>* body,
                          const std::function<Status(const json::Json&)>& decode) const;

  // Typed form of the generic request: Body has a ToJson overload, Answer a
  // Decode overload.
  template <class Body, class Answer>
  [[nodiscard]] Status Do(const Context& ctx, std::string_view method, const std::string& url,
                          const std::string& token, const Body* body, Answer* answer) const {
    std::optional<Result<json::OJson>> encoded;
    if (body != nullptr) encoded = ToJson(*body);
    std::function<Status(const json::Json&)> decode;
    if (answer != nullptr) {
      decode = [answer](const json::Json& j) { return Decode(j, *answer); };
    }
    return Do(ctx, method, url, token, encoded ? &*encoded : nullptr, decode);
  }
  // The same without an answer record (result delivery).
  template <class Body>
  [[nodiscard]] Status Do(const Context& ctx, std::string_view method, const std::string& url,
                          const std::string& token, const Body* body) const {
    std::optional<Result<json::OJson>> encoded;
    if (body != nullptr) encoded = ToJson(*body);
    return Do(ctx, method, url, token, encoded ? &*encoded : nullptr, nullptr);
  }

 private:
  std::string base_;
  std::string agentToken_;
  ClientOptions opts_;
};

}  // namespace tavrin::api
