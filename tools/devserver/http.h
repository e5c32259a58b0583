#pragma once
// A small HTTP/1.1 server for the local management server and for tests:
// TLS or plain, always on 127.0.0.1 (never any other address), one thread per
// connection, with the faults a test needs: answer late, drop the connection
// without answering, or write raw bytes (a truncated body, say).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrin::devserver {

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Faults:
  std::chrono::milliseconds delay{0};  // wait before answering (ends early on Stop)
  bool drop = false;                   // close the connection without answering
  std::optional<std::string> raw;      // write exactly these bytes, then close
};

using Handler = std::function<Response(const Request&)>;

struct ServerOptions {
  bool tls = true;
  std::string certPEM;  // for tls
  std::string keyPEM;
  uint16_t port = 0;  // 0: chosen by the system
  uint64_t bodyLimit = 8u << 20;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 and serves until Stop or destruction.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Start(ServerOptions opts,
                                                                 Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  // "https://127.0.0.1:<port>" (or http:// for a plain server).
  std::string URL() const;
  // Stops accepting, breaks every open connection and joins all threads.
  void Stop();

 private:
  HttpServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain-HTTP request to 127.0.0.1:port (the admin client). Returns status
// and body.
[[nodiscard]] Result<std::pair<int, std::string>> PlainRequest(uint16_t port,
                                                               const std::string& method,
                                                               const std::string& target,
                                                               const std::string& body);

}  // namespace tavrin::devserver
