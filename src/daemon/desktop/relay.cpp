// The /support relay: the desktop app posts every step of a support session
// here and the daemon forwards it to the server with the invitation's
// credential, which the app never sees. Consent is enforced here too: no
// frame goes upstream before the person accepted and the server confirmed
// the session as active.

#include <curl/curl.h>

#include <memory>

#include "base/loopback/body.h"
#include "desktop/bridge.h"

namespace tavrin::desktop {
namespace {

bool knownAction(const std::string& a) {
  return a == "poll" || a == "accept" || a == "decline" || a == "stop" || a == "frame";
}

struct AppRequest {
  std::string action;
  std::string sessionID;
  std::string jpeg;
};

Status decodeAppRequest(const json::Json& j, AppRequest& out) {
  return json::Fields(j, "support request")("action", out.action)("session_id", out.sessionID)(
             "jpeg", out.jpeg)
      .status();
}

// Whether the upstream address is a URL at all; the transport refuses
// anything that is not https on its own.
bool parsableURL(const std::string& url) {
  struct Deleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Deleter> u(curl_url());
  return u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// The answer's shape: an object whose status is a string and whose events
// are a list; the events themselves are the app's business.
bool decodeAnswer(const std::string& body, std::string& status) {
  auto j = json::Parse(body);
  if (!j || !j->is_object()) return false;
  json::Json events;
  if (!json::Fields(*j, "support answer")("status", status)("events", events).status()) return false;
  return events.is_null() || events.is_array();
}

loopback::Reply refuse(int status, std::string_view message) {
  return loopback::Reply::Text(status, message);
}

}  // namespace

Status Bridge::Listen(const Context& ctx) {
  if (server_) return Fail("support relay is already listening");
  loopback::Options opts;
  opts.headerLimit = 4096;
  opts.bodyLimit = kRequestBodyLimit;
  opts.readHeaderTimeout = std::chrono::seconds(2);
  opts.readTimeout = std::chrono::seconds(3);
  opts.writeTimeout = std::chrono::seconds(5);
  // Any path but /support is refused like an unadmitted request.
  opts.unknownPath = loopback::Options::UnknownPath::Denied;
  auto srv = loopback::Server::Open(opts);
  if (!srv) return Fail(srv.error());
  {
    std::lock_guard lk(mu);
    state_.URL = (*srv)->URL();
    state_.Session = (*srv)->Session();
    Status p = publish();
    if (!p) {
      state_.URL.clear();
      state_.Session.clear();
      return p;  // the server (and its listener) closes as it goes out of scope
    }
  }
  (*srv)->Handle("/support", [this](const Context& c, const loopback::Request& r) {
    return HandleSupport(c, r);
  });
  Status served = (*srv)->Serve(ctx);
  if (!served) return served;
  server_ = std::move(*srv);

  // When the run ends: close the endpoint at once and withdraw the invitation.
  waiterStop_ = ctx.WithCancel();
  waiter_ = std::thread([this, run = ctx, wait = waiterStop_->ctx] {
    while (wait.SleepFor(std::chrono::hours(1))) {
    }
    if (!run.Done()) return;  // the bridge itself is going away
    server_->Close();
    ClearSupport();
  });
  return Ok();
}

void Bridge::stopServing() {
  if (waiterStop_) waiterStop_->cancel();
  if (waiter_.joinable()) waiter_.join();
  if (server_) server_->Close();
}

Result<loopback::Reply> Bridge::HandleSupport(const Context& ctx, const loopback::Request& req) {
  // A body cut at the limit still decodes when its value ended before the cut.
  auto value = loopback::DecodeFirstValue(req.body);
  AppRequest ar;
  if (!value || !decodeAppRequest(*value, ar)) return refuse(400, "invalid request");
  if (!knownAction(ar.action)) return refuse(400, "invalid action");
  // Only a frame carries image text; for every other step it is dropped so
  // that nothing of the screen reaches the server outside the consent gate.
  if (ar.action != "frame") ar.jpeg.clear();

  std::lock_guard relayLock(requestMu);
  return relay(ctx, ar.action, ar.sessionID, ar.jpeg);
}

// Called with requestMu held; takes mu only for short steps.
Result<loopback::Reply> Bridge::relay(const Context& ctx, const std::string& action,
                                      const std::string& sessionID, const std::string& jpeg) {
  std::string credential;
  std::string url;
  {
    std::lock_guard lk(mu);
    if (!state_.Support || state_.Support->SessionID != sessionID ||
        nowUnix() >= state_.Support->ExpiresAt) {
      return refuse(410, "session ended");
    }
    if (action == "frame" && (!accepted_ || jpeg.size() > kFrameLimit)) {
      return refuse(403, "consent required");
    }
    if (action == "stop" || action == "decline") accepted_ = false;
    credential = credential_;
    url = base_ + "/api/v1/mdm/support/" + sessionID + "/device";
  }

  if (!parsableURL(url)) return refuse(502, "unavailable");
  json::OJson out = json::OJson::object();
  out["action"] = action;
  out["jpeg"] = jpeg;
  const std::string body = json::DumpCompact(out);

  api::Exchange ex;
  ex.method = "POST";
  ex.url = url;
  ex.headers = {"Content-Type: application/json", "Accept: application/json",
                "Authorization: Bearer " + credential};
  ex.body = &body;
  ex.timeout = kUpstreamTimeout;
  ex.bodyLimit = kAnswerLimit;
  // A failure answer's body is of no use; stop before reading it. Seeing the
  // head also tells a broken answer apart from a server that never answered.
  bool answered = false;
  ex.acceptHead = [&answered](int status) {
    answered = true;
    return status == 200;
  };

  auto answer = client_(ctx, ex);
  if (!answer) {
    clearIfCurrent(sessionID);
    return refuse(502, answered ? "support connection ended" : "support connection lost");
  }
  if (answer->status != 200) {
    clearIfCurrent(sessionID);
    return refuse(502, "support connection ended");
  }
  std::string status;
  if (!decodeAnswer(answer->body, status)) {
    clearIfCurrent(sessionID);
    return refuse(502, "invalid response");
  }

  std::lock_guard lk(mu);
  if (!state_.Support || state_.Support->SessionID != sessionID) {
    return loopback::Reply::JSON(R"({"status":"ended","events":[]})");
  }
  if (status != "active" && status != "requested") {
    clear();
    (void)publish();
  } else if (action == "accept" && status == "active") {
    accepted_ = true;
  }
  return loopback::Reply::JSON(std::move(answer->body));
}

}  // namespace tavrin::desktop
