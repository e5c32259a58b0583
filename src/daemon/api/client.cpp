/*
 * Implements the agent API client. Each typed call builds its URL under the base and agent path
 * and hands a body and a decoder to Do. Do builds one Exchange for Perform and sorts the answer
 * into three outcomes: transport errors pass through unchanged, statuses outside 200..299 become
 * an Error carrying an APIError, and 2xx bodies are parsed and decoded with "decode response"
 * prefixed to any failure. DownloadSoftware bypasses Do and streams the body into the caller's
 * Writer instead of decoding JSON.
 */
#include "api/client.h"

#include <fmt/format.h>

#include "api/transport.h"

namespace tavrin::api {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips the same six ASCII white-space characters from both ends; an all-space input gives an
// empty string.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string APIError::Message() const { return fmt::format("http {}: {}", Status, Body); }

Error MakeAPIError(int status, std::string body, std::string location) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Body = std::move(body);
  d->Location = std::move(location);
  // The message is built from the detail before the detail is moved into the Error, so both carry
  // the same status and body.
  std::string msg = d->Message();
  return Error::WithDetail(std::move(msg), std::move(d));
}

Client::Client(std::string_view base, ClientOptions opts) : opts_(opts) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
}

std::string Client::URL(std::string_view suffix) const {
  return base_ + std::string(kAgentPath) + std::string(suffix);
}

Status Client::Do(const Context& ctx, std::string_view method, const std::string& url,
                  const std::string& token, const Result<json::OJson>* body,
                  const std::function<Status(const json::Json&)>& decode) const {
  std::string payload;
  if (body != nullptr) {
    // An encoding failure from ToJson is returned before any network traffic happens.
    if (!*body) return Fail(body->error());
    payload = json::DumpCompact(**body);
  }
  Exchange ex;
  ex.method = std::string(method);
  ex.url = url;
  ex.headers = {"Content-Type: application/json", "Accept: application/json"};
  if (!token.empty()) ex.headers.push_back("Authorization: Bearer " + token);
  // The exchange points at the local payload, which stays alive for the whole Perform call because
  // both live in this frame.
  if (body != nullptr) ex.body = &payload;
  ex.timeout = opts_.Timeout;
  ex.bodyLimit = kMaxAnswerBytes;
  // A body that breaks off is used as far as it came; decoding then decides.
  ex.tolerateBodyErrors = true;

  auto answer = Perform(ctx, ex);
  if (!answer) return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    // The body is trimmed first, so a server's trailing newline never reaches APIError::Body or
    // the error message.
    return Fail(MakeAPIError(answer->status, trimSpace(answer->body), answer->location));
  }
  // An empty 2xx body is a success that never calls decode, leaving the caller's answer record at
  // its defaults.
  if (!decode || answer->body.empty()) return Ok();
  auto parsed = json::Parse(answer->body);
  // Describe looks for this "decode response" prefix anywhere in the chain to report an answer
  // that is not the agent API.
  if (!parsed) return Fail(parsed.error().Prefix("decode response"));
  Status s = decode(*parsed);
  if (!s) return Fail(s.error().Prefix("decode response"));
  return Ok();
}

Result<EnrollResponse> Client::Enroll(const Context& ctx, const EnrollRequest& req) const {
  EnrollResponse out;
  // Enrollment proves itself with the one-time token in the body, never with
  // an agent token, even when this client already holds one.
  static const std::string kNoToken;
  if (Status s = Do(ctx, "POST", URL("/enroll"), kNoToken, &req, &out); !s) return Fail(s.error());
  return out;
}

Result<CheckinResponse> Client::Checkin(const Context& ctx, const CheckinRequest& req) const {
  CheckinResponse out;
  if (Status s = Do(ctx, "POST", URL("/checkin"), agentToken_, &req, &out); !s) return Fail(s.error());
  return out;
}

Status Client::SendResult(const Context& ctx, const ResultRequest& result) const {
  return Do(ctx, "POST", URL("/result"), agentToken_, &result);
}

Result<bool> Client::StartSoftware(const Context& ctx, std::string_view commandUUID) const {
  StartAnswer out;
  // Sending an empty object makes the request body "{}" instead of sending no body.
  EmptyObject empty;
  if (Status s = Do(ctx, "POST", URL(fmt::format("/software/{}/start", commandUUID)), agentToken_,
                    &empty, &out);
      !s) {
    return Fail(s.error());
  }
  return out.Allowed;
}

Status Client::DownloadSoftware(const Context& ctx, std::string_view commandUUID,
                                const Writer& writer) const {
  Exchange ex;
  ex.method = "GET";
  ex.url = URL(fmt::format("/software/{}/artifact", commandUUID));
  // Only the credential; "Accept:" with no value keeps libcurl from adding its own.
  ex.headers = {"Authorization: Bearer " + agentToken_, "Accept:"};
  ex.timeout = opts_.DownloadTimeout;
  ex.bodyLimit = opts_.ArtifactReadLimit;
  // Only a 200 head is accepted, and the tests show a 404 leaves the writer untouched.
  ex.acceptHead = [](int status) { return status == 200; };
  ex.sink = writer;
  auto answer = Perform(ctx, ex);
  if (!answer) return Fail(answer.error());
  // Any other status, including a redirect that was not followed, fails with just the number; no
  // APIError detail is attached.
  if (answer->status != 200) return Fail(fmt::format("package download HTTP {}", answer->status));
  return Ok();
}

}  // namespace tavrin::api
