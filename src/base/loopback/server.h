#pragma once
// A small HTTP/1.1 server for the daemon's local endpoints, which face every
// process on the computer while the daemon runs as root. It listens on
// 127.0.0.1 only, on a port the system chooses, and carries a per-run session
// token (32 random bytes, unpadded URL-safe Base64) that the desktop app
// reads from a published file.
//
// Every request goes through the same admission before any handler sees it:
//   - the method is exactly POST;
//   - there is exactly one Host field and it equals Address() ("127.0.0.1:port");
//   - no Origin field, or only empty ones (a web page cannot reach us);
//   - the "X-Tavrin-Session" field equals Session(), compared in constant time.
// A refused request gets 403 "denied" and the connection is closed without
// reading its body. An admitted request for a path (exact match, query
// ignored, no percent-decoding) without a handler gets 404 "404 page not
// found", or 403 "denied" when Options::unknownPath says so.
//
// Limits: at most Options::maxConnections open connections, the ones that
// wait longest on their clients making room for new ones; request headers
// (start line included) up to Options::headerLimit
// bytes, else 431; the whole header must arrive within readHeaderTimeout and
// the whole request within readTimeout of the first byte being awaited, else
// the connection is dropped; a reply must be written within writeTimeout. The
// body is read only up to Options::bodyLimit *decoded* bytes, whatever the
// framing (Content-Length or chunked): a handler sees at most the first
// bodyLimit bytes, Request::truncated tells that more followed, and such a
// connection is closed after the reply instead of reading on.
//
// Every reply carries "Cache-Control: no-store"; no Access-Control-Allow-*
// field is ever sent. Refusals are "text/plain; charset=utf-8" bodies of one
// line ending in a line feed. A handler that returns an error or throws gets
// a plain 500 "Internal Server Error" without any internal text (the error is
// passed to Options::log, which must not receive secrets from handlers).
//
// Threads: one I/O thread runs every socket operation asynchronously, so a
// slow or silent client holds no thread; handlers run on a small pool of
// their own (Options::workers) so that one slow handler does not hold up the
// network side. Handlers may block briefly (a key derivation, a relayed
// request); they get a Context that ends at writeTimeout after the request
// was read or when the server closes.
//
// Use:
//   auto srv = loopback::Server::Open({.bodyLimit = 256});   // listener + token
//   srv->Handle("/unlock", [&](const Context& ctx, const loopback::Request& r)
//                              -> Result<loopback::Reply> { ...; return
//                              loopback::Reply::JSON(R"({"ok":true})"); });
//   publish(srv->URL(), srv->Session());
//   srv->Serve(runCtx);   // returns at once; serving ends when runCtx ends or Close()

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tavrin::loopback {

// The session token's header field.
inline constexpr std::string_view kSessionHeader = "X-Tavrin-Session";

struct Request {
  std::string path;         // the target up to '?', exactly as sent
  std::string contentType;  // the first Content-Type field, may be empty
  std::string body;         // the first (at most bodyLimit) decoded bytes
  bool truncated = false;   // the body went on past bodyLimit (not read)
};

struct Reply {
  int status = 200;
  std::string contentType;  // empty: no Content-Type field
  std::string body;

  // 200, "application/json", the body as given (no line feed added).
  static Reply JSON(std::string body, int status = 200);
  // A refusal: "text/plain; charset=utf-8", body message + "\n".
  static Reply Text(int status, std::string_view message);
};

using Handler = std::function<Result<Reply>(const Context& ctx, const Request& req)>;

struct Options {
  size_t headerLimit = 4096;
  size_t bodyLimit = 256;
  std::chrono::milliseconds readHeaderTimeout{2000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{5000};
  size_t workers = 4;  // handler pool threads
  // Open connections at most. Every connection costs a descriptor of a
  // process whose descriptors are few, and any local process may connect, so
  // a flood of idle or slow clients must not use them up (and with them the
  // daemon's own files and server connections). At the limit a new
  // connection takes the place of the one that has waited longest on its
  // client (still sending its request, idle between requests, or done and
  // lingering); when every connection is being served, the new one is closed.
  size_t maxConnections = 64;
  // How an admitted request for a path without a handler is answered.
  enum class UnknownPath { NotFound, Denied };
  UnknownPath unknownPath = UnknownPath::NotFound;
  // Terse lines about handler failures and accept errors; empty: silent.
  log::LineFunc log;
};

class Server {
 public:
  // Opens the listener on 127.0.0.1 with a system-chosen port and draws the
  // session token. Nothing is served until Serve. Errors: the socket error,
  // or the random source's failure (the listener is closed then).
  [[nodiscard]] static Result<std::unique_ptr<Server>> Open(Options opts);

  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the handler for one exact path. Only before Serve.
  void Handle(std::string path, Handler handler);

  // "127.0.0.1:<port>", the only Host that is admitted.
  const std::string& Address() const { return address_; }
  std::string URL() const { return "http://" + address_; }
  const std::string& Session() const { return session_; }
  unsigned short Port() const { return port_; }

  // Starts the I/O thread and the handler pool and returns at once. When ctx
  // ends, the server closes: the listener and every open connection are
  // dropped at once. Serving twice is an error.
  [[nodiscard]] Status Serve(const Context& ctx);

  // Stops serving now, drops open connections, and waits for running handlers
  // to return. Idempotent; safe from any thread except a handler's.
  void Close();

  struct Impl;

 private:
  explicit Server(Options opts);

  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::string session_;
  unsigned short port_ = 0;
};

}  // namespace tavrin::loopback
