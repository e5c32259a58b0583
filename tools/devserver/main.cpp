// tavrin-devserver: the local management server for tests and the demo.
// Test tool only. It listens on 127.0.0.1 and nowhere else.
//
// Usage:
//   tavrin-devserver [serve] --dir DIR [options]   run until SIGINT/SIGTERM
//     --dir DIR            folder for the test CA (ca.pem, ca-key.pem), the
//                          server certificate (server.pem, server-key.pem for
//                          127.0.0.1 and localhost), the workspace key
//                          (workspace-key.seed), the JSON log and devserver.json
//     --port N             agent/support API port (TLS); default 0 = any free one
//     --admin-port N       admin interface port (plain HTTP, JSON); default 0
//     --log FILE           JSON-lines log; default DIR/devserver-log.jsonl
//     --next-checkin N     next_checkin_seconds in answers; default 60
//     --workspace NAME     workspace name written into enrollment files
//     --enroll-file PATH   issue an enrollment file for a new device at start
//     --device-name NAME   that device's name
//     --queue JSON         queue a command at start (repeatable; the body of
//                          POST /commands, e.g. '{"action":"inventory"}')
//     --echo               print every log event on standard output too
//     --fault JSON         set a fault switch at start (repeatable; the body of
//                          POST /faults, e.g. '{"endpoint":"checkin","status":500}')
//   Once listening it writes DIR/devserver.json with "url", "admin_url",
//   "ca_file" and "pid", and prints one line with the addresses.
//
//   tavrin-devserver admin --dir DIR METHOD PATH [JSON]
//     sends one admin request to the server running for DIR and prints the
//     JSON answer; exit status 0 for HTTP 200, 1 otherwise.
//
//   tavrin-devserver pki --dir DIR
//     only creates the test CA and server certificate and prints ca.pem's path.
//
// Use the CA with the agent through SSL_CERT_FILE=DIR/ca.pem. Admin routes are
// listed in tools/devserver/README.md.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "statefile/statefile.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/devserver.h"
#include "tools/devserver/http.h"

using namespace tavrin;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tavrin-devserver [serve] --dir DIR [--port N] [--admin-port N] [--log FILE]\n"
               "         [--next-checkin N] [--workspace NAME] [--enroll-file PATH]\n"
               "         [--device-name NAME] [--queue JSON]... [--fault JSON]... [--echo]\n"
               "       tavrin-devserver admin --dir DIR METHOD PATH [JSON]\n"
               "       tavrin-devserver pki --dir DIR\n");
  return 2;
}

bool parsePort(const char* text, uint16_t& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

int runAdmin(const std::string& dir, const std::vector<std::string>& rest) {
  if (rest.size() < 2 || rest.size() > 3) return usage();
  auto info = fs::ReadFile(fs::Join(dir, "devserver.json"), 1 << 16);
  if (!info) {
    std::fprintf(stderr, "devserver admin: %s\n", info.error().Message().c_str());
    return 1;
  }
  auto j = json::Parse(*info);
  if (!j || !j->is_object()) {
    std::fprintf(stderr, "devserver admin: devserver.json is not valid\n");
    return 1;
  }
  uint16_t port = static_cast<uint16_t>(j->value("admin_port", 0));
  auto res = devserver::PlainRequest(port, rest[0], rest[1], rest.size() == 3 ? rest[2] : "");
  if (!res) {
    std::fprintf(stderr, "devserver admin: %s\n", res.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", res->second.c_str());
  return res->first == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode = "serve";
  if (!args.empty() && !args[0].starts_with("--")) {
    mode = args[0];
    args.erase(args.begin());
  }
  devserver::Options opts;
  std::string enrollFile, deviceName;
  std::vector<std::string> queue, faults, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
    const char* v = nullptr;
    if (a == "--dir" && (v = value())) {
      opts.dir = v;
    } else if (a == "--port" && (v = value())) {
      if (!parsePort(v, opts.port)) return usage();
    } else if (a == "--admin-port" && (v = value())) {
      if (!parsePort(v, opts.adminPort)) return usage();
    } else if (a == "--log" && (v = value())) {
      opts.logPath = v;
    } else if (a == "--next-checkin" && (v = value())) {
      opts.nextCheckinSeconds = std::atoll(v);
    } else if (a == "--workspace" && (v = value())) {
      opts.workspace = v;
    } else if (a == "--enroll-file" && (v = value())) {
      enrollFile = v;
    } else if (a == "--device-name" && (v = value())) {
      deviceName = v;
    } else if (a == "--queue" && (v = value())) {
      queue.push_back(v);
    } else if (a == "--echo") {
      opts.echo = true;
    } else if (a == "--fault" && (v = value())) {
      faults.push_back(v);
    } else if (!a.starts_with("--")) {
      rest.push_back(a);
    } else {
      return usage();
    }
  }
  if (opts.dir.empty()) return usage();

  if (mode == "admin") return runAdmin(opts.dir, rest);
  if (mode == "pki") {
    auto pki = devserver::EnsurePKI(opts.dir);
    if (!pki) {
      std::fprintf(stderr, "devserver: %s\n", pki.error().Message().c_str());
      return 1;
    }
    std::printf("%s\n", pki->caFile.c_str());
    return 0;
  }
  if (mode != "serve" || !rest.empty()) return usage();

  // Signals become a clean stop, handled on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto srv = devserver::Server::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "devserver: %s\n", srv.error().Message().c_str());
    return 1;
  }
  devserver::Server& s = **srv;
  if (!enrollFile.empty()) {
    json::Json body = {{"write_to", enrollFile}};
    if (!deviceName.empty()) body["device_name"] = deviceName;
    auto r = s.Call("POST", "/enrollments", body);
    if (!r) {
      std::fprintf(stderr, "devserver: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  const std::pair<const std::vector<std::string>*, const char*> startup[] = {
      {&queue, "/commands"}, {&faults, "/faults"}};
  for (const auto& [items, route] : startup) {
    for (const auto& item : *items) {
      auto body = json::Parse(item);
      if (!body || !body->is_object()) {
        std::fprintf(stderr, "devserver: %s needs a JSON object: %s\n", route, item.c_str());
        return 1;
      }
      auto r = s.Call("POST", route, *body);
      if (!r) {
        std::fprintf(stderr, "devserver: %s\n", r.error().Message().c_str());
        return 1;
      }
    }
  }
  json::OJson info{{"url", s.URL()},
                   {"admin_url", s.AdminURL()},
                   {"admin_port", s.AdminPort()},
                   {"ca_file", s.CAFile()},
                   {"pid", static_cast<int64_t>(getpid())}};
  if (Status w = statefile::WriteAtomic(fs::Join(opts.dir, "devserver.json"),
                                        json::DumpIndent(info) + "\n", 0644);
      !w) {
    std::fprintf(stderr, "devserver: %s\n", w.error().Message().c_str());
    return 1;
  }
  std::printf("devserver listening: agent API %s, admin %s, CA %s\n", s.URL().c_str(),
              s.AdminURL().c_str(), s.CAFile().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  s.Stop();
  return 0;
}
