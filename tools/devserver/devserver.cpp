/*
 * Runs a local agent-facing management API over TLS, plus an optional plain-HTTP admin API, with
 * all state held in memory and guarded by one mutex. Tests use the admin side, over HTTP or
 * directly through Server::Admin and Server::Call, to create devices and enrollment files, queue
 * commands that are signed, forged or unsigned, register software and support sessions, and inject
 * faults. Agents then enroll, check in, fetch commands and report results through handleAPI, which
 * applies any matching fault and otherwise routes the request to one handler per endpoint. Every
 * handler validates the request, changes state and records an event under mu; events go to a
 * JSON-lines file, optionally to stdout, and to an in-memory list. The agent listener can be
 * stopped and restarted on the same port without losing state, and the workspace signing key and
 * the PKI persist in the given folder.
 */
#include "tools/devserver/devserver.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "command/command.h"
#include "statefile/statefile.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/http.h"
#include "tools/devserver/schema.h"
#include "tools/signer/signer.h"

namespace tavrin::devserver {

using json::Json;
using json::OJson;

namespace {

// Base path of the agent endpoints. handleAPI matches full paths built from it, and enroll builds
// the checkin and result URLs from it.
constexpr std::string_view kAgent = "/api/v1/mdm/agent";
// Prefix of the support endpoint. Its trailing slash is followed by the session id and then
// "/device".
constexpr std::string_view kSupport = "/api/v1/mdm/support/";

// Returns base64url text of `bytes` random bytes, or an empty string when randomness fails.
// authorize skips devices with an empty token, so an empty token can never authorize.
std::string randomToken(size_t bytes) {
  auto b = crypto::RandomBytes(bytes);
  return b ? Base64URLRaw(*b) : std::string();
}

// Builds a random version-4 style UUID. Byte 6 gets 4 as its high nibble and byte 8 gets binary 10
// as its top two bits; the 32 hex digits are then split 8-4-4-4-12. If randomness fails, a fixed
// UUID is returned.
std::string randomUUID() {
  auto b = crypto::RandomBytes(16);
  if (!b) return "00000000-0000-4000-8000-000000000000";
  Bytes& v = *b;
  v[6] = static_cast<uint8_t>((v[6] & 0x0F) | 0x40);
  v[8] = static_cast<uint8_t>((v[8] & 0x3F) | 0x80);
  std::string h = HexLower(v);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Wraps an ordered JSON value as a compact JSON response with the given status.
Response jsonAnswer(int status, const OJson& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::DumpCompact(body);
  return r;
}

// Error body shape shared by all agent API refusals: {"error": code, "message": text}.
Response refusal(int status, const std::string& code, const std::string& message) {
  return jsonAnswer(status, OJson{{"error", code}, {"message", message}});
}

// HTML sign-in page served by the html fault, so a test can make an API answer look like an HTML
// login page instead of JSON.
const char* kLoginPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body><form method=\"post\" "
    "action=\"/login\"><h1>Sign in to continue</h1><input name=\"user\"><input "
    "name=\"password\" type=\"password\"><button>Sign in</button></form></body></html>\n";

// Reads a typed admin field with a default; a wrong type is an admin error.
template <class T>
T field(const Json& body, const char* key, T def) {
  // Missing keys and explicit nulls both yield def.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return def;
  // get<T> throws when the value cannot convert, and that case also yields def. So {"times": "3"}
  // reads as the default -1, not 3.
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return def;
  }
}

// One injected failure, added through POST /admin/faults. drop, html, oversize and status are
// tried in that order, and only the first that is set shapes the answer. delayMs, location and
// truncate are added on top. merge only edits an answer that was routed normally.
struct Fault {
  std::string endpoint = "*";
  // A positive count goes down by one per use, and the fault is removed when it reaches zero. Zero
  // or any negative value never counts down.
  int64_t remaining = -1;  // -1: until cleared
  int status = 0;
  // When unset, a fault with only a status answers with a generic injected JSON error.
  std::optional<std::string> body;
  std::string contentType;
  std::string location;
  int64_t delayMs = 0;
  bool drop = false;
  bool truncate = false;
  bool oversize = false;
  bool html = false;
  OJson merge;
};

// An admin-created device. agentToken stays empty until enroll succeeds and is replaced at each
// later enrollment. Deleted devices stay in the list, so their token gets 403 rather than 401.
struct Device {
  int64_t id = 0;
  std::string name;
  std::string platform = "macos";
  std::string agentToken;
  std::string agentDeviceID;
  std::string hostname;
  bool enrolled = false;
  bool deleted = false;
};

// A pending enrollment, stored in Impl::enrollments and keyed by its token. It is accepted once,
// before expires, and only while its device exists and is not deleted.
struct Enrollment {
  int64_t deviceID = 0;
  Time expires;
  bool used = false;
};

// A queued command for one device. command is the signed wire JSON. delivered counts the check-ins
// that returned it. done is set by a result and cleared by requeue, and while set it stops further
// delivery.
struct Queued {
  int64_t deviceID = 0;
  std::string uuid;
  std::string action;
  OJson command;
  int delivered = 0;
  bool done = false;
};

// A software deployment, stored in Impl::software and keyed by the command UUID. artifact holds
// the bytes served for download; starts and downloads count agent calls so the admin API can
// report them.
struct Software {
  std::string artifact;
  bool allowed = true;
  int starts = 0;
  int downloads = 0;
};

// A remote support session created by a remote_support command. support() moves status among
// requested, active, declined, ended and expired, and the admin status route can set any string.
// expiresAt is in Unix seconds. events holds admin-queued items for the device, and actions
// records every device call.
struct Session {
  std::string id;
  std::string token;
  std::string technician;
  std::string mode;
  int64_t deviceID = 0;
  int64_t expiresAt = 0;
  std::string status = "requested";
  bool manualConfirm = false;
  bool confirmed = false;
  bool accepted = false;
  int frames = 0;
  size_t lastFrameBytes = 0;
  OJson events = OJson::array();
  OJson actions = OJson::array();
};

}  // namespace

// Private state and handlers behind Server. Agent requests enter through handleAPI and admin calls
// through admin(); both touch the shared state only with mu held.
struct Server::Impl {
  Options opts;
  PKIFiles pki;
  // Set by Server::Start before any listener starts. Every handler that reads it assumes it is
  // present.
  std::optional<signer::KeyPair> key;
  // The agent API listener. It can be restarted on the same port (with this
  // server's certificate or one from a CA nobody trusts) while everything
  // else stays; restartMu serialises that with Stop. Handlers never touch
  // `api`: they use apiURL, which stays the same across restarts.
  std::mutex restartMu;
  std::unique_ptr<HttpServer> api;
  // Options of the running agent listener. After the first start its port is the bound one, so a
  // restart reuses that port.
  ServerOptions apiOpts;
  // Set once in Start.
  std::string apiURL;
  // Null when opts.adminHTTP is false.
  std::unique_ptr<HttpServer> adminServer;

  // Guards everything below.
  std::mutex mu;
  // Ids start at 1 because device_id 0 in issueEnrollment means "create a new device".
  int64_t nextDeviceID = 1;
  // Policy flag reported to agents in every checkin answer.
  bool browserHistory = false;
  // Global switch, combined with AND with each Software's own flag in start().
  bool allowStart = true;
  // Held in a vector, so pointers from deviceByID or authorize are only valid until the next
  // push_back. Each handler uses them within one locked call.
  std::vector<Device> devices;
  std::map<std::string, Enrollment> enrollments;
  // Never pruned. Done entries stay listed by the admin API and can be requeued.
  std::vector<Queued> queue;
  std::map<std::string, Software> software;
  std::map<std::string, Session> sessions;
  std::vector<Fault> faults;
  // checkins, results and events grow for the life of the server, and the admin routes return each
  // of them whole.
  OJson checkins = OJson::array();
  OJson results = OJson::array();
  OJson events = OJson::array();
  // If opening fails, log() skips the file.
  std::ofstream logFile;

  // Handlers that return Response serve the agent API; those that return a status and JSON pair
  // serve the admin API.
  Response handleAPI(const Request& r);
  Response route(const Request& r, const std::string& endpoint, const std::string& param);
  Response enroll(const Request& r, const Json& body);
  Response checkin(const Request& r, const Json& body);
  Response result(const Request& r, const Json& body);
  Response start(const Request& r, const std::string& uuid);
  Response artifact(const Request& r, const std::string& uuid);
  Response support(const Request& r, const std::string& session, const Json& body);
  std::pair<int, OJson> admin(std::string_view method, std::string_view path, const Json& body);
  std::pair<int, OJson> queueCommand(const Json& body);
  std::pair<int, OJson> issueEnrollment(const Json& body);
  std::pair<int, OJson> restartAPI(const Json& body);
  // Starts a listener with so, and replaces api and apiOpts only on success.
  [[nodiscard]] Status startAPI(const ServerOptions& so);

  // With mu held.
  void log(const std::string& kind, OJson details);
  // Linear search; returns null for unknown ids, including 0.
  Device* deviceByID(int64_t id);
  // Resolves the bearer token; on failure fills `refused`.
  Device* authorize(const Request& r, Response& refused);
  // Also counts down or removes the fault it returns, so it must run once per request.
  std::optional<Fault> takeFault(const std::string& endpoint);
};

// Builds one event: time and kind first, then the details, whose keys overwrite those two if
// repeated. result() passes a record with its own time, and that time replaces the log time. The
// event is written and flushed to the file, echoed to stdout when opts.echo is set, and appended
// to the list served by /admin/log.
void Server::Impl::log(const std::string& kind, OJson details) {
  OJson e = OJson::object();
  e["time"] = FormatRFC3339Nano(Now());
  e["kind"] = kind;
  for (auto& [k, v] : details.items()) e[k] = v;
  if (logFile.is_open()) {
    logFile << json::DumpCompact(e) << "\n";
    // Flushing each line keeps the file complete for a reader while the server runs.
    logFile.flush();
  }
  if (opts.echo) {
    std::fputs((json::DumpCompact(e) + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  events.push_back(std::move(e));
}

Device* Server::Impl::deviceByID(int64_t id) {
  for (auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Expects "Bearer " (7 characters) followed by a non-empty token. The token is compared in
// constant time with each device's agent token. A match on a deleted device gives 403
// device_missing; no match gives 401 invalid_token.
Device* Server::Impl::authorize(const Request& r, Response& refused) {
  std::string auth = r.Header("authorization");
  if (!auth.starts_with("Bearer ") || auth.size() == 7) {
    refused = refusal(401, "missing_token", "An agent token is required.");
    return nullptr;
  }
  std::string token = auth.substr(7);
  for (auto& d : devices) {
    if (!d.agentToken.empty() && crypto::ConstantTimeEqual(d.agentToken, token)) {
      if (d.deleted) {
        refused = refusal(403, "device_missing", "This device was deleted.");
        return nullptr;
      }
      return &d;
    }
  }
  refused = refusal(401, "invalid_token", "The agent token is not valid.");
  return nullptr;
}

// Returns a copy of the first matching fault in insertion order, so the earliest fault added for
// an endpoint wins. With times 2, the first request leaves remaining at 1, and the second brings
// it to 0 and erases it.
std::optional<Fault> Server::Impl::takeFault(const std::string& endpoint) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->endpoint != "*" && it->endpoint != endpoint) continue;
    Fault f = *it;
    // The copy is taken before erasing, and the function returns at once, so the erased iterator
    // is never used again.
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// Maps the path to an endpoint name and an optional parameter, applies a matching fault, and
// otherwise delegates to route. Unmatched paths become "unknown", which "*" faults still hit.
Response Server::Impl::handleAPI(const Request& r) {
  std::string endpoint = "unknown", param;
  const std::string agent(kAgent);
  if (r.path == agent + "/enroll") {
    endpoint = "enroll";
  } else if (r.path == agent + "/checkin") {
    endpoint = "checkin";
  } else if (r.path == agent + "/result") {
    endpoint = "result";
  } else if (r.path.starts_with(agent + "/software/")) {
    // 10 is the length of "/software/". For "/api/v1/mdm/agent/software/abc/start", rest is
    // "abc/start", so param is "abc" and the endpoint is "start". "abc/start/x" leaves the
    // endpoint unknown.
    std::string rest = r.path.substr(agent.size() + 10);
    if (auto slash = rest.find('/'); slash != std::string::npos) {
      param = rest.substr(0, slash);
      std::string what = rest.substr(slash + 1);
      if (what == "start") endpoint = "start";
      if (what == "artifact") endpoint = "artifact";
    }
  } else if (r.path.starts_with(kSupport) && r.path.ends_with("/device")) {
    // Takes the text between the prefix and the 7-character "/device". For
    // "/api/v1/mdm/support/S1/device", param is "S1". An id containing a slash stays unknown.
    param = r.path.substr(kSupport.size(), r.path.size() - kSupport.size() - 7);
    if (!param.empty() && param.find('/') == std::string::npos) endpoint = "support";
  }

  // The fault is taken and logged under mu, but mu is released before route runs. Every handler
  // locks mu itself, and std::mutex is not recursive.
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lk(mu);
    fault = takeFault(endpoint);
    if (fault) log("fault", OJson{{"endpoint", endpoint}, {"path", r.path}});
  }
  Response res;
  // Only the drop flag is set; status and body keep the Response defaults.
  if (fault && fault->drop) {
    res.drop = true;
  } else if (fault && fault->html) {
    res.status = fault->status != 0 ? fault->status : 200;
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    res.body = kLoginPage;
  } else if (fault && fault->oversize) {
    // The padding is (1 << 20) + 4096 = 1,052,672 characters, so the body is just over one MiB.
    res = jsonAnswer(fault->status != 0 ? fault->status : 200,
                     OJson{{"ok", true}, {"padding", std::string((1u << 20) + 4096, 'a')}});
  } else if (fault && fault->status != 0) {
    res.status = fault->status;
    res.headers.emplace_back("Content-Type",
                             fault->contentType.empty() ? "application/json" : fault->contentType);
    // A body given as a JSON value was stored as its dump, so it is sent as text either way.
    res.body = fault->body.value_or(R"({"error":"injected","message":"Injected failure."})");
  } else {
    res = route(r, endpoint, param);
    // Merge keys overwrite top-level keys of the real answer. Bodies that are not a JSON object,
    // or do not parse, pass through unchanged.
    if (fault && fault->merge.is_object() && !fault->merge.empty()) {
      auto parsed = json::ParseOrdered(res.body);
      if (parsed && parsed->is_object()) {
        for (auto& [k, v] : fault->merge.items()) (*parsed)[k] = v;
        res.body = json::DumpCompact(*parsed);
      }
    }
  }
  if (fault) {
    // Applies to every faulted response, including drops; zero means no delay.
    res.delay = std::chrono::milliseconds(fault->delayMs);
    if (!fault->location.empty()) res.headers.emplace_back("Location", fault->location);
    // Builds the raw HTTP text by hand. It declares a Content-Length 100 bytes larger than the
    // body and then sends only the first half of the body. For a 200-byte body the header claims
    // 300 bytes and 100 follow, so the declared length is never met.
    if (fault->truncate && !res.drop) {
      std::string head = fmt::format("HTTP/1.1 {} Answer\r\n", res.status);
      for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
      head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size() + 100);
      res.raw = head + res.body.substr(0, res.body.size() / 2);
    }
  }
  return res;
}

// Checks the method, content type, JSON shape and endpoint schema before calling the handler,
// logging each refusal under a short lock. Only artifact is a GET and needs no body, so it is
// dispatched before the body checks.
Response Server::Impl::route(const Request& r, const std::string& endpoint,
                             const std::string& param) {
  if (endpoint == "unknown") {
    std::lock_guard<std::mutex> lk(mu);
    log("not_found", OJson{{"method", r.method}, {"path", r.path}});
    return refusal(404, "not_found", "No such endpoint.");
  }
  const bool isGet = endpoint == "artifact";
  if (r.method != (isGet ? "GET" : "POST")) {
    return refusal(405, "method_not_allowed", "Method not allowed.");
  }
  if (endpoint == "artifact") return artifact(r, param);

  std::string ct = r.Header("content-type");
  // Compares the media type before any ';'. "application/json; charset=utf-8" passes, but other
  // letter case or added spaces do not.
  if (ct.substr(0, ct.find(';')) != "application/json") {
    std::lock_guard<std::mutex> lk(mu);
    log("rejected", OJson{{"endpoint", endpoint}, {"reason", "content type " + ct}});
    return refusal(415, "invalid_request", "Content-Type must be application/json.");
  }
  auto body = json::Parse(r.body);
  if (!body || !body->is_object()) {
    std::lock_guard<std::mutex> lk(mu);
    log("rejected", OJson{{"endpoint", endpoint}, {"reason", "body is not a JSON object"}});
    return refusal(400, "invalid_request", "The body must be one JSON object.");
  }
  // Every endpoint left here has a schema. The problem text Check returns is logged and sent back
  // as the refusal message.
  const std::vector<Field>* schema = nullptr;
  if (endpoint == "enroll") schema = &EnrollSchema();
  if (endpoint == "checkin") schema = &CheckinSchema();
  if (endpoint == "result") schema = &ResultSchema();
  if (endpoint == "start") schema = &StartSchema();
  if (endpoint == "support") schema = &SupportSchema();
  if (schema != nullptr) {
    if (auto problem = Check(*body, *schema, endpoint); problem) {
      std::lock_guard<std::mutex> lk(mu);
      log("rejected", OJson{{"endpoint", endpoint}, {"reason", *problem}});
      return refusal(400, "invalid_request", *problem);
    }
  }
  if (endpoint == "enroll") return enroll(r, *body);
  if (endpoint == "checkin") return checkin(r, *body);
  if (endpoint == "result") return result(r, *body);
  if (endpoint == "start") return start(r, param);
  // support is the only endpoint left at this point.
  return support(r, param, *body);
}

// Exchanges a single-use enrollment token for an agent token. The checks run in order: no
// Authorization header; then a known, unused, unexpired token whose device exists and is not
// deleted; then a platform match. The token is marked used only after all pass, so an attempt
// refused for a platform mismatch leaves it usable.
Response Server::Impl::enroll(const Request& r, const Json& body) {
  std::lock_guard<std::mutex> lk(mu);
  if (!r.Header("authorization").empty()) {
    log("rejected", OJson{{"endpoint", "enroll"}, {"reason", "Authorization header on enroll"}});
    return refusal(400, "invalid_request", "Enrollment must not carry an Authorization header.");
  }
  std::string token = body.value("enrollment_token", "");
  auto it = enrollments.find(token);
  Device* d = it == enrollments.end() ? nullptr : deviceByID(it->second.deviceID);
  // Unknown, reused, expired and orphaned tokens all get the same 400 answer and the same logged
  // reason.
  if (it == enrollments.end() || it->second.used || Now() >= it->second.expires || d == nullptr ||
      d->deleted) {
    log("enroll", OJson{{"accepted", false}, {"reason", "invalid_enrollment_token"}});
    return refusal(400, "invalid_enrollment_token", "The enrollment token is not valid.");
  }
  if (body.value("platform", "") != d->platform) {
    log("enroll", OJson{{"accepted", false}, {"reason", "platform_mismatch"}});
    return refusal(403, "platform_mismatch", "The enrollment file is for another platform.");
  }
  it->second.used = true;
  d->enrolled = true;
  // A fresh agent token replaces any earlier one, so a re-enrolled device's old token stops
  // authorizing.
  d->agentToken = randomToken(32);
  d->agentDeviceID = body.value("device_id", "");
  d->hostname = body.value("hostname", "");
  // The round trip through text turns the body into the ordered JSON type, so the token can be
  // overwritten before logging.
  OJson request = OJson::parse(body.dump());
  request["enrollment_token"] = "(redacted)";
  log("enroll", OJson{{"accepted", true}, {"device_id", d->id}, {"request", request}});
  // The URLs use apiURL, which keeps its value across listener restarts.
  const std::string base = apiURL;
  // The public key is sent both on its own and in a map from key id to key.
  return jsonAnswer(
      200, OJson{{"ok", true},
                 {"agent_token", d->agentToken},
                 {"role", "helper"},
                 {"device",
                  OJson{{"id", d->id},
                        {"platform", d->platform},
                        {"hostname", d->hostname},
                        {"device_id", d->agentDeviceID}}},
                 {"checkin_url", base + std::string(kAgent) + "/checkin"},
                 {"result_url", base + std::string(kAgent) + "/result"},
                 {"next_checkin_seconds", opts.nextCheckinSeconds},
                 {"key_id", key->KeyID()},
                 {"command_public_key", key->PublicKeyB64()},
                 {"command_public_keys", OJson{{key->KeyID(), key->PublicKeyB64()}}}});
}

// Records the check-in and returns every queued command for this device that is not done. Commands
// are sent again on each check-in until a result marks them done; delivered counts how often.
// recorded.checkins is the total across all devices.
Response Server::Impl::checkin(const Request& r, const Json& body) {
  std::lock_guard<std::mutex> lk(mu);
  Response refused;
  Device* d = authorize(r, refused);
  if (d == nullptr) {
    log("checkin", OJson{{"accepted", false}, {"status", refused.status}});
    return refused;
  }
  OJson rec{{"time", FormatRFC3339Nano(Now())}, {"device_id", d->id},
            {"body", OJson::parse(body.dump())}};
  checkins.push_back(rec);
  OJson commands = OJson::array();
  for (auto& q : queue) {
    if (q.deviceID == d->id && !q.done) {
      ++q.delivered;
      commands.push_back(q.command);
    }
  }
  log("checkin", OJson{{"accepted", true}, {"device_id", d->id}, {"commands", commands.size()}});
  return jsonAnswer(200, OJson{{"diagnostic_policy", OJson{{"browser_history", browserHistory}}},
                               {"ok", true},
                               {"server_time", FormatRFC3339Nano(Now())},
                               {"next_checkin_seconds", opts.nextCheckinSeconds},
                               {"recorded", OJson{{"checkins", checkins.size()}}},
                               {"commands", commands},
                               {"key_id", key->KeyID()},
                               {"command_public_key", key->PublicKeyB64()},
                               {"command_public_keys", OJson{{key->KeyID(), key->PublicKeyB64()}}}});
}

// Accepts status "acknowledged" or "error", and either one marks done every queued entry with this
// UUID for the caller's device. An unknown UUID, or one queued for another device, is still
// recorded with known=false and answered 200.
Response Server::Impl::result(const Request& r, const Json& body) {
  std::lock_guard<std::mutex> lk(mu);
  Response refused;
  Device* d = authorize(r, refused);
  if (d == nullptr) return refused;
  std::string uuid = body.value("command_uuid", "");
  std::string status = body.value("status", "");
  if (status != "acknowledged" && status != "error") {
    log("rejected", OJson{{"endpoint", "result"}, {"reason", "status " + status}});
    return refusal(400, "invalid_request", "status must be \"acknowledged\" or \"error\".");
  }
  bool known = false;
  for (auto& q : queue) {
    if (q.uuid == uuid && q.deviceID == d->id) {
      q.done = true;
      known = true;
    }
  }
  OJson rec{{"time", FormatRFC3339Nano(Now())}, {"device_id", d->id}, {"known", known},
            {"body", OJson::parse(body.dump())}};
  results.push_back(rec);
  log("result", rec);
  return jsonAnswer(200, OJson{{"ok", true}});
}

// Answers only when the UUID names registered software and a command with that UUID was queued for
// this device. starts counts every found request, even when the answer is allowed=false. allowed
// needs both the deployment's flag and the global allowStart.
Response Server::Impl::start(const Request& r, const std::string& uuid) {
  std::lock_guard<std::mutex> lk(mu);
  Response refused;
  Device* d = authorize(r, refused);
  if (d == nullptr) return refused;
  auto it = software.find(uuid);
  bool mine = std::any_of(queue.begin(), queue.end(),
                          [&](const Queued& q) { return q.uuid == uuid && q.deviceID == d->id; });
  if (it == software.end() || !mine) {
    log("start", OJson{{"command_uuid", uuid}, {"found", false}});
    return refusal(404, "not_found", "No such software deployment.");
  }
  ++it->second.starts;
  bool allowed = it->second.allowed && allowStart;
  log("start", OJson{{"command_uuid", uuid}, {"found", true}, {"allowed", allowed}});
  return jsonAnswer(200, OJson{{"allowed", allowed}});
}

// GET download of the artifact bytes for a software UUID. It needs a valid agent token and a
// registered UUID, and it counts downloads.
Response Server::Impl::artifact(const Request& r, const std::string& uuid) {
  std::lock_guard<std::mutex> lk(mu);
  Response refused;
  Device* d = authorize(r, refused);
  if (d == nullptr) return refused;
  auto it = software.find(uuid);
  if (it == software.end()) {
    log("artifact", OJson{{"command_uuid", uuid}, {"found", false}});
    return refusal(404, "not_found", "No such artifact.");
  }
  ++it->second.downloads;
  log("artifact", OJson{{"command_uuid", uuid}, {"found", true}, {"bytes", it->second.artifact.size()}});
  Response res;
  res.headers.emplace_back("Content-Type", "application/octet-stream");
  res.body = it->second.artifact;
  return res;
}

// Authorized by the session's own token, not an agent token. A requested or active session past
// expiresAt first becomes expired. While requested or active: accept records acceptance and
// activates unless manual confirmation is pending; decline and stop end the session; a frame
// counts only when active; poll changes nothing. In any other status the action is recorded but
// has no effect.
Response Server::Impl::support(const Request& r, const std::string& id, const Json& body) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) {
    log("support", OJson{{"session_id", id}, {"found", false}});
    return refusal(404, "not_found", "No such support session.");
  }
  Session& s = it->second;
  std::string auth = r.Header("authorization");
  // The && short-circuits, so substr(7) only runs on a header that starts with "Bearer ".
  if (!auth.starts_with("Bearer ") || !crypto::ConstantTimeEqual(auth.substr(7), s.token)) {
    log("support", OJson{{"session_id", id}, {"authorized", false}});
    return refusal(401, "invalid_token", "The session credential is not valid.");
  }
  const std::string action = body.value("action", "");
  const std::string jpeg = body.value("jpeg", "");
  static const std::vector<std::string> kActions = {"poll", "accept", "decline", "stop", "frame"};
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    log("support", OJson{{"session_id", id}, {"action", action}, {"valid", false}});
    return refusal(400, "invalid_request", "Unknown action.");
  }
  if (UnixSeconds(Now()) >= s.expiresAt && (s.status == "requested" || s.status == "active")) {
    s.status = "expired";
  }
  if (s.status == "requested" || s.status == "active") {
    if (action == "accept") {
      s.accepted = true;
      if (!s.manualConfirm || s.confirmed) s.status = "active";
    } else if (action == "decline") {
      s.status = "declined";
    } else if (action == "stop") {
      s.status = "ended";
    } else if (action == "frame" && s.status == "active") {
      ++s.frames;
      s.lastFrameBytes = jpeg.size();
    }
  }
  s.actions.push_back(OJson{{"action", action}, {"jpeg_bytes", jpeg.size()}, {"status", s.status}});
  OJson events = OJson::array();
  // Queued admin events go out only while the session is active. swap empties the session's list,
  // so each event is sent once; in other states the events stay pending.
  if (s.status == "active") events.swap(s.events);
  log("support", OJson{{"session_id", id}, {"action", action}, {"status", s.status}});
  return jsonAnswer(200, OJson{{"status", s.status}, {"events", events}});
}

// Creates or reuses a device and returns the enrollment file as JSON. A nonzero device_id must
// name an existing device; otherwise a new device gets the next id and a default name such as "Mac
// 3". The token lasts expires_in_seconds (default 3600), and with_key=false blanks the key fields.
// The token is registered before any write_to write, so it stays valid even if that write fails
// with 500.
std::pair<int, OJson> Server::Impl::issueEnrollment(const Json& body) {
  std::lock_guard<std::mutex> lk(mu);
  Device* d = nullptr;
  if (auto id = field<int64_t>(body, "device_id", 0); id != 0) {
    d = deviceByID(id);
    if (d == nullptr) return {404, OJson{{"error", "no such device"}}};
  } else {
    Device nd;
    nd.id = nextDeviceID++;
    nd.name = field<std::string>(body, "device_name", fmt::format("Mac {}", nd.id));
    nd.platform = field<std::string>(body, "platform", "macos");
    devices.push_back(nd);
    // back() is taken right after push_back, so the pointer stays valid for the rest of this
    // locked call.
    d = &devices.back();
  }
  std::string token = randomToken(48);
  Enrollment e;
  e.deviceID = d->id;
  e.expires = Now() + std::chrono::seconds(field<int64_t>(body, "expires_in_seconds", 3600));
  enrollments[token] = e;
  const bool withKey = field<bool>(body, "with_key", true);
  OJson file{{"format", "co.velmaro.agent-enrollment"},
             {"version", 1},
             {"base_url", field<std::string>(body, "base_url", apiURL)},
             {"workspace", field<std::string>(body, "workspace", opts.workspace)},
             {"device_name", d->name},
             {"device_id", d->id},
             {"platform", d->platform},
             {"role", "helper"},
             {"enrollment_token", token},
             {"expires_at", FormatRFC3339(e.expires)},
             {"command_public_key", withKey ? key->PublicKeyB64() : ""},
             {"key_id", withKey ? key->KeyID() : ""}};
  log("enrollment_issued", OJson{{"device_id", d->id}});
  std::string path = field<std::string>(body, "write_to", "");
  if (!path.empty()) {
    if (Status s = statefile::WriteAtomic(path, json::DumpIndent(file) + "\n", 0600); !s) {
      return {500, OJson{{"error", s.error().Message()}}};
    }
  }
  return {200, file};
}

// Builds, signs and queues one command. device_id defaults to the most recently added device, and
// the call answers 404 when there is none. Every command field can be overridden, including
// signed_device_id, so the signed id may differ from the device that receives the command.
std::pair<int, OJson> Server::Impl::queueCommand(const Json& body) {
  std::lock_guard<std::mutex> lk(mu);
  int64_t deviceID = field<int64_t>(body, "device_id", devices.empty() ? 0 : devices.back().id);
  if (deviceByID(deviceID) == nullptr) return {404, OJson{{"error", "no such device"}}};
  command::Command c;
  c.Action = field<std::string>(body, "action", "");
  if (c.Action.empty()) return {400, OJson{{"error", "action is required"}}};
  c.Version = field<int64_t>(body, "version", 2);
  c.CommandUUID = field<std::string>(body, "command_uuid", randomUUID());
  c.DeviceID = field<int64_t>(body, "signed_device_id", deviceID);
  c.IssuedAt = field<int64_t>(body, "issued_at", UnixSeconds(Now()));
  c.Message = field<std::string>(body, "message", "");
  OJson extra = OJson::object();

  // Payload sources in priority order: a payload object (its JSON dump in Base64), a literal
  // payload_b64, then generated payloads for remote_support and software. Other actions leave
  // PayloadB64 unset here.
  if (auto p = body.find("payload"); p != body.end() && p->is_object()) {
    c.PayloadB64 = Base64Std(p->dump());
  } else if (body.contains("payload_b64")) {
    c.PayloadB64 = field<std::string>(body, "payload_b64", "");
  } else if (c.Action == "remote_support") {
    // Creates a support session whose id, token and expiry go into the signed offer. The session
    // is stored so the device can call the support endpoint with that token. ttl_seconds defaults
    // to 1200, and confirm "manual" requires an admin confirm before the session activates.
    Json so = body.value("support", Json::object());
    Session s;
    s.id = randomUUID();
    auto tok = crypto::RandomBytes(32);
    s.token = tok ? HexLower(*tok) : std::string(64, '0');
    s.technician = field<std::string>(so, "technician", "Dev Technician");
    s.mode = field<std::string>(so, "mode", "control");
    s.expiresAt = UnixSeconds(Now()) + field<int64_t>(so, "ttl_seconds", 1200);
    s.manualConfirm = field<std::string>(so, "confirm", "auto") == "manual";
    s.deviceID = deviceID;
    OJson offer{{"session_id", s.id},
                {"session_token", s.token},
                {"technician", s.technician},
                {"mode", s.mode},
                {"expires_at", s.expiresAt}};
    c.PayloadB64 = Base64Std(json::DumpCompact(offer));
    extra["session_id"] = s.id;
    sessions[s.id] = s;
  } else if (c.Action == "software") {
    Software sw;
    // Artifact sources in priority order: Base64 bytes, a file read with a limit of one GiB plus
    // one byte, a given size filled with 'x', or plain text.
    if (body.contains("artifact_b64")) {
      auto raw = DecodeBase64Std(field<std::string>(body, "artifact_b64", ""));
      if (!raw) return {400, OJson{{"error", "artifact_b64 is not Base64"}}};
      sw.artifact.assign(raw->begin(), raw->end());
    } else if (body.contains("artifact_file")) {
      auto data = fs::ReadFile(field<std::string>(body, "artifact_file", ""), (1u << 30) + 1);
      if (!data) return {400, OJson{{"error", data.error().Message()}}};
      sw.artifact = std::move(*data);
    } else if (body.contains("artifact_size")) {
      sw.artifact.assign(static_cast<size_t>(field<int64_t>(body, "artifact_size", 0)), 'x');
    } else {
      sw.artifact = field<std::string>(body, "artifact_text", "tavrin test package\n");
    }
    sw.allowed = field<bool>(body, "allowed", true);
    // Default package description. sha256 and size_bytes are computed from the artifact before the
    // overrides below.
    OJson pkg{{"target_id", 1},
              {"package_id", 1},
              {"operation", "install"},
              {"name", "Example App"},
              {"version", "1.0.0"},
              {"platform", "macos"},
              {"identifier", "com.example.app"},
              {"upgrade_code", ""},
              {"app_path", "/Applications/Example App.app"},
              {"sha256", crypto::Sha256Hex(sw.artifact)},
              {"size_bytes", sw.artifact.size()},
              {"restart_required", false},
              {"maintenance_window",
               OJson{{"timezone", ""},
                     {"days", OJson::array({1, 2, 3, 4, 5, 6, 7})},
                     {"start_minute", 0},
                     {"end_minute", 1439}}}};
    // Each key in package replaces the default, including sha256 or size_bytes, so a test can
    // declare a digest or size that the served artifact does not match.
    if (auto p = body.find("package"); p != body.end() && p->is_object()) {
      for (auto& [k, v] : p->items()) pkg[k] = OJson::parse(v.dump());
    }
    c.PayloadB64 = Base64Std(json::DumpCompact(pkg));
    // Keyed by the command UUID, which start and artifact requests use as their path parameter.
    software[c.CommandUUID] = std::move(sw);
    extra["package"] = pkg;
  }

  // Signing: valid (default), forged (a flipped bit), wrong_key (another key
  // under this workspace's key id) or none.
  std::string mode = field<std::string>(body, "signature", "valid");
  std::string layoutName = field<std::string>(body, "layout", "");
  // An explicit v1 or v2 wins; any other value lets LayoutFor choose from the command.
  signer::Layout layout = layoutName == "v1"   ? signer::Layout::V1
                          : layoutName == "v2" ? signer::Layout::V2
                                               : signer::LayoutFor(c);
  // An unrecognised mode falls to the last branch and is signed like "valid". In wrong_key, the
  // key id is set after signing, so it names the workspace key while the signature comes from the
  // other key.
  if (mode == "none") {
    c.KeyID = key->KeyID();
  } else if (mode == "wrong_key") {
    auto other = signer::KeyPair::Generate();
    if (!other) return {500, OJson{{"error", other.error().Message()}}};
    if (Status s = other->Sign(c, layout); !s) return {500, OJson{{"error", s.error().Message()}}};
    c.KeyID = key->KeyID();
  } else {
    if (Status s = key->Sign(c, layout); !s) return {500, OJson{{"error", s.error().Message()}}};
    if (mode == "forged") {
      // Flips bit 0 of the first decoded byte and re-encodes. A signature that does not decode, or
      // is empty, is left as it is.
      auto sig = DecodeBase64Std(c.Signature);
      if (sig && !sig->empty()) {
        (*sig)[0] ^= 0x01;
        c.Signature = Base64Std(*sig);
      }
    }
  }
  // Applied after signing, so a key_id override changes the id the agent sees without re-signing.
  if (body.contains("key_id")) c.KeyID = field<std::string>(body, "key_id", "");

  Queued q;
  q.deviceID = deviceID;
  q.uuid = c.CommandUUID;
  q.action = c.Action;
  // Serialized once here, so the same JSON is delivered on every check-in.
  q.command = command::ToJson(c);
  queue.push_back(q);
  log("queued", OJson{{"device_id", deviceID}, {"command_uuid", q.uuid}, {"action", q.action},
                      {"signature", mode}});
  // The answer adds session_id or package from extra next to the command.
  OJson out{{"command", q.command}};
  for (auto& [k, v] : extra.items()) out[k] = v;
  return {200, out};
}

// Routes by method and path segments, and the "/admin" prefix is optional.
// "/admin/commands/abc/requeue" and "/commands/abc/requeue" both split into commands, abc and
// requeue; empty segments are skipped.
std::pair<int, OJson> Server::Impl::admin(std::string_view method, std::string_view pathView,
                                          const Json& body) {
  std::string path(pathView);
  if (path.starts_with("/admin/")) path = path.substr(6);
  std::vector<std::string> parts;
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  const bool get_ = method == "GET";
  const bool post = method == "POST";
  auto notFound = std::pair<int, OJson>{404, OJson{{"error", "no such admin route"}}};
  if (parts.empty()) return notFound;

  // These three take their own locks (restartAPI takes restartMu and then mu), so they are
  // dispatched before the lock_guard below.
  if (post && parts.size() == 1 && parts[0] == "enrollments") return issueEnrollment(body);
  if (post && parts.size() == 1 && parts[0] == "commands") return queueCommand(body);
  if (post && parts.size() == 1 && parts[0] == "restart") return restartAPI(body);

  std::lock_guard<std::mutex> lk(mu);
  if (get_ && parts.size() == 1 && parts[0] == "state") {
    OJson devs = OJson::array();
    for (const auto& d : devices) {
      devs.push_back(OJson{{"id", d.id}, {"name", d.name}, {"platform", d.platform},
                           {"enrolled", d.enrolled}, {"deleted", d.deleted},
                           {"hostname", d.hostname}, {"device_id", d.agentDeviceID}});
    }
    return {200, OJson{{"url", apiURL},
                       {"admin_url", adminServer ? adminServer->URL() : ""},
                       {"ca_file", pki.caFile},
                       {"workspace", opts.workspace},
                       {"key_id", key->KeyID()},
                       {"command_public_key", key->PublicKeyB64()},
                       {"next_checkin_seconds", opts.nextCheckinSeconds},
                       {"browser_history", browserHistory},
                       {"devices", devs}}};
  }
  if (get_ && parts.size() == 1 && parts[0] == "commands") {
    OJson out = OJson::array();
    for (const auto& q : queue) {
      out.push_back(OJson{{"command_uuid", q.uuid}, {"device_id", q.deviceID},
                          {"action", q.action}, {"delivered", q.delivered}, {"done", q.done},
                          {"command", q.command}});
    }
    return {200, out};
  }
  // Clears done on the first matching UUID and leaves delivered as it was, so the next check-in
  // sends the command again.
  if (post && parts.size() == 3 && parts[0] == "commands" && parts[2] == "requeue") {
    for (auto& q : queue) {
      if (q.uuid == parts[1]) {
        q.done = false;
        return {200, OJson{{"requeued", q.uuid}}};
      }
    }
    return notFound;
  }
  if (get_ && parts.size() == 1 && parts[0] == "results") return {200, results};
  if (get_ && parts.size() == 1 && parts[0] == "checkins") return {200, checkins};
  if (get_ && parts.size() == 1 && parts[0] == "log") return {200, events};
  // Options that are not given keep the Fault defaults, so times defaults to -1 and the fault
  // stays until cleared.
  if (post && parts.size() == 1 && parts[0] == "faults") {
    Fault f;
    f.endpoint = field<std::string>(body, "endpoint", "*");
    f.remaining = field<int64_t>(body, "times", -1);
    f.status = static_cast<int>(field<int64_t>(body, "status", 0));
    if (auto b = body.find("body"); b != body.end()) {
      // A string body is sent as is; any other JSON value is sent as its compact dump.
      f.body = b->is_string() ? b->get<std::string>() : b->dump();
    }
    f.contentType = field<std::string>(body, "content_type", "");
    f.location = field<std::string>(body, "location", "");
    f.delayMs = field<int64_t>(body, "delay_ms", 0);
    f.drop = field<bool>(body, "drop", false);
    f.truncate = field<bool>(body, "truncate", false);
    f.oversize = field<bool>(body, "oversize", false);
    f.html = field<bool>(body, "html", false);
    if (auto m = body.find("merge"); m != body.end() && m->is_object()) {
      f.merge = OJson::parse(m->dump());
    }
    faults.push_back(f);
    log("fault_set", OJson::parse(body.dump()));
    return {200, OJson{{"faults", faults.size()}}};
  }
  if (post && parts.size() == 2 && parts[0] == "faults" && parts[1] == "clear") {
    faults.clear();
    return {200, OJson{{"faults", 0}}};
  }
  // Each setting keeps its current value when omitted. "allowed" sets the global allowStart.
  if (post && parts.size() == 1 && parts[0] == "settings") {
    opts.nextCheckinSeconds = field<int64_t>(body, "next_checkin_seconds", opts.nextCheckinSeconds);
    browserHistory = field<bool>(body, "browser_history", browserHistory);
    allowStart = field<bool>(body, "allowed", allowStart);
    return {200, OJson{{"next_checkin_seconds", opts.nextCheckinSeconds},
                       {"browser_history", browserHistory},
                       {"allowed", allowStart}}};
  }
  // Only flags the device. It stays listed, its token gets 403, and its enrollment tokens are
  // refused.
  if (post && parts.size() == 3 && parts[0] == "devices" && parts[2] == "delete") {
    int64_t id = 0;
    try {
      // A non-numeric id throws and gives 404.
      id = std::stoll(parts[1]);
    } catch (...) {
      return notFound;
    }
    Device* d = deviceByID(id);
    if (d == nullptr) return notFound;
    d->deleted = true;
    log("device_deleted", OJson{{"device_id", id}});
    return {200, OJson{{"deleted", id}}};
  }
  // Changes a deployment's allowed flag and reports its start and download counts.
  if (post && parts.size() == 2 && parts[0] == "software") {
    auto it = software.find(parts[1]);
    if (it == software.end()) return notFound;
    it->second.allowed = field<bool>(body, "allowed", it->second.allowed);
    return {200, OJson{{"allowed", it->second.allowed}, {"starts", it->second.starts},
                       {"downloads", it->second.downloads}}};
  }
  // GET reads the session. confirm completes manual confirmation, status sets any string directly,
  // and events queues items for the device's next call while active.
  if (parts.size() >= 2 && parts[0] == "support") {
    auto it = sessions.find(parts[1]);
    if (it == sessions.end()) return notFound;
    Session& s = it->second;
    if (get_ && parts.size() == 2) {
      return {200, OJson{{"session_id", s.id}, {"device_id", s.deviceID},
                         {"technician", s.technician}, {"mode", s.mode},
                         {"expires_at", s.expiresAt}, {"status", s.status},
                         {"accepted", s.accepted}, {"confirmed", s.confirmed},
                         {"frames", s.frames}, {"last_frame_bytes", s.lastFrameBytes},
                         {"pending_events", s.events}, {"actions", s.actions}}};
    }
    if (post && parts.size() == 3 && parts[2] == "confirm") {
      s.confirmed = true;
      // A confirmation sent before the device accepts only records the confirmation; the later
      // accept then activates at once.
      if (s.accepted && s.status == "requested") s.status = "active";
      return {200, OJson{{"status", s.status}}};
    }
    if (post && parts.size() == 3 && parts[2] == "status") {
      s.status = field<std::string>(body, "status", s.status);
      return {200, OJson{{"status", s.status}}};
    }
    if (post && parts.size() == 3 && parts[2] == "events") {
      if (auto e = body.find("events"); e != body.end() && e->is_array()) {
        for (const auto& ev : *e) s.events.push_back(OJson::parse(ev.dump()));
      }
      return {200, OJson{{"pending_events", s.events.size()}}};
    }
  }
  return notFound;
}

Status Server::Impl::startAPI(const ServerOptions& so) {
  auto started = HttpServer::Start(so, [this](const Request& r) { return handleAPI(r); });
  if (!started) return Fail(started.error());
  apiOpts = so;
  api = std::move(*started);
  return Ok();
}

// Stops the agent API listener (every open connection breaks) and, unless
// asked to stay down, listens again on the same port: with this server's own
// certificate, or with one issued by a CA that no agent trusts (kept in
// <dir>/untrusted-ca, so it is the same one each time). Devices, commands and
// records are kept, as after a restart of a server whose data is persistent.
std::pair<int, OJson> Server::Impl::restartAPI(const Json& body) {
  // The options are checked before restartMu is taken, so a bad request changes nothing.
  const std::string ca = field<std::string>(body, "ca", "own");
  const bool down = field<bool>(body, "down", false);
  if (ca != "own" && ca != "untrusted") {
    return {400, OJson{{"error", "ca must be \"own\" or \"untrusted\""}}};
  }
  // Held across the whole stop-and-start, so Server::Stop waits for it and never sees api half
  // replaced.
  std::lock_guard<std::mutex> rk(restartMu);
  // apiOpts holds the port bound at startup, so the new listener uses the same port and apiURL
  // stays correct.
  ServerOptions so = apiOpts;
  if (!down) {
    // The own folder already holds the server PKI, so EnsurePKI reuses it. The untrusted folder
    // gets its own CA on first use and reuses it after that.
    const std::string dir = ca == "own" ? opts.dir : fs::Join(opts.dir, "untrusted-ca");
    auto files = EnsurePKI(dir);
    if (!files) return {500, OJson{{"error", files.error().Message()}}};
    auto cert = fs::ReadFile(files->certFile, 1 << 20);
    auto keyPEM = fs::ReadFile(files->keyFile, 1 << 20);
    // The files are read before the old listener stops, so a read failure leaves it running.
    if (!cert || !keyPEM) return {500, OJson{{"error", "cannot read the server certificate"}}};
    so.certPEM = *cert;
    so.keyPEM = *keyPEM;
  }
  if (api) {
    api->Stop();
    api.reset();
  }
  // If the new listener cannot start, api stays null and the API is down until a later restart
  // succeeds.
  if (!down) {
    if (Status st = startAPI(so); !st) return {500, OJson{{"error", st.error().Message()}}};
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    log("restarted", OJson{{"ca", ca}, {"listening", !down}});
  }
  // apiURL is not recomputed; it depends on the port being reused.
  return {200, OJson{{"url", apiURL}, {"ca", ca}, {"listening", !down}}};
}

// ---- Server ----

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  // Needs a folder, then sets up the PKI, the workspace key, the log file, the TLS agent listener
  // and, when asked, the admin listener. On any failure the partly built server is destroyed, and
  // its destructor stops whatever was started.
  if (opts.dir.empty()) return Fail("devserver: a folder is required");
  std::unique_ptr<Server> srv(new Server());
  srv->impl_ = std::make_unique<Impl>();
  Impl& im = *srv->impl_;
  im.opts = opts;
  auto pki = EnsurePKI(opts.dir);
  if (!pki) return Fail(pki.error().Prefix("devserver"));
  im.pki = *pki;

  // The workspace command key survives restarts so enrolled agents keep it.
  const std::string seedFile = fs::Join(opts.dir, "workspace-key.seed");
  // Any read failure, not only a missing file, leads to a new key being generated and saved.
  // Agents enrolled against the old key will not match it.
  auto seed = fs::ReadFile(seedFile, 4096);
  if (seed) {
    // Trailing newlines and spaces are trimmed, since the seed is saved with a newline.
    std::string text = *seed;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto kp = signer::KeyPair::FromSeedB64(text);
    if (!kp) return Fail(kp.error().Prefix("devserver: " + seedFile));
    im.key = std::move(*kp);
  } else {
    auto kp = signer::KeyPair::Generate();
    if (!kp) return Fail(kp.error());
    if (Status s = statefile::WriteAtomic(seedFile, kp->SeedB64() + "\n", 0600); !s) {
      return Fail(s.error());
    }
    im.key = std::move(*kp);
  }

  std::string logPath = opts.logPath.empty() ? fs::Join(opts.dir, "devserver-log.jsonl") : opts.logPath;
  // A file that cannot be opened leaves logging to stdout and memory only.
  im.logFile.open(logPath, std::ios::app);

  auto cert = fs::ReadFile(im.pki.certFile, 1 << 20);
  auto keyPEM = fs::ReadFile(im.pki.keyFile, 1 << 20);
  if (!cert) return Fail(cert.error());
  if (!keyPEM) return Fail(keyPEM.error());
  ServerOptions so;
  so.tls = true;
  so.certPEM = *cert;
  so.keyPEM = *keyPEM;
  so.port = opts.port;
  if (Status st = im.startAPI(so); !st) return Fail(st.error());
  // Records the port the listener actually bound, so restartAPI reuses it.
  im.apiOpts.port = im.api->Port();
  im.apiURL = im.api->URL();

  if (opts.adminHTTP) {
    ServerOptions ao;
    ao.tls = false;
    ao.port = opts.adminPort;
    // The handler keeps a raw Server pointer. Stop shuts the admin listener down first, and the
    // destructor calls Stop.
    Server* self = srv.get();
    auto admin = HttpServer::Start(ao, [self](const Request& r) {
      Json body = Json::object();
      // An empty body becomes an empty object. Invalid JSON is refused with 400 before the
      // content-type check.
      if (!r.body.empty()) {
        auto parsed = json::Parse(r.body);
        if (!parsed) return jsonAnswer(400, OJson{{"error", parsed.error().Message()}});
        body = *parsed;
      }
      // Plain JSON posts only, so a web page cannot drive the server with a
      // simple form post.
      if (r.method == "POST" && !r.Header("content-type").starts_with("application/json")) {
        return jsonAnswer(415, OJson{{"error", "Content-Type must be application/json"}});
      }
      // Goes through Server::Admin, which replaces a body that is not an object with an empty
      // object.
      auto [status, out] = self->Admin(r.method, r.path, body);
      return jsonAnswer(status, out);
    });
    if (!admin) return Fail(admin.error());
    im.adminServer = std::move(*admin);
  }
  {
    std::lock_guard<std::mutex> lk(im.mu);
    im.log("started", OJson{{"url", im.apiURL},
                            {"admin_url", im.adminServer ? im.adminServer->URL() : ""}});
  }
  return srv;
}

Server::~Server() { Stop(); }

// Stops the admin listener first, then the agent listener under restartMu, so a restart in
// progress finishes before the stop. The listeners are stopped but kept, so the getters still
// answer.
void Server::Stop() {
  if (!impl_) return;
  if (impl_->adminServer) impl_->adminServer->Stop();
  std::lock_guard<std::mutex> rk(impl_->restartMu);
  if (impl_->api) impl_->api->Stop();
}

std::string Server::URL() const { return impl_->apiURL; }
std::string Server::AdminURL() const {
  return impl_->adminServer ? impl_->adminServer->URL() : std::string();
}
// 0 when there is no admin listener.
uint16_t Server::AdminPort() const { return impl_->adminServer ? impl_->adminServer->Port() : 0; }
std::string Server::CAFile() const { return impl_->pki.caFile; }
std::string Server::KeyID() const { return impl_->key->KeyID(); }
std::string Server::PublicKeyB64() const { return impl_->key->PublicKeyB64(); }

// Same routes as the admin HTTP server, without HTTP. A body that is not a JSON object becomes {}.
std::pair<int, OJson> Server::Admin(std::string_view method, std::string_view path,
                                    const Json& body) {
  return impl_->admin(method, path, body.is_object() ? body : Json::object());
}

// Turns any answer other than 200 into an error naming the method, path, status and body, so
// callers can pass failures straight up.
Result<OJson> Server::Call(std::string_view method, std::string_view path, const Json& body) {
  auto [status, out] = Admin(method, path, body);
  if (status != 200) {
    return Fail(fmt::format("devserver admin {} {}: {} {}", method, path, status, out.dump()));
  }
  return out;
}

}  // namespace tavrin::devserver
