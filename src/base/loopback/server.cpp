#include "base/loopback/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"

namespace tavrin::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

Reply Reply::JSON(std::string body, int status) {
  return Reply{status, "application/json", std::move(body)};
}

Reply Reply::Text(int status, std::string_view message) {
  return Reply{status, "text/plain; charset=utf-8", std::string(message) + "\n"};
}

namespace {

// A request body that keeps only the first `limit` decoded bytes. The
// parser hands us bytes after removing the chunked framing, so the cap counts
// what the handler would read, whatever the client declared. Reaching past
// the cap stops the read with body_limit (the parser's own limit is off, so
// that error only ever comes from here).
struct CappedBody {
  struct value_type {
    std::string data;
    size_t limit = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length)
        body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.limit)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t used = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b = *it;
        size_t take = std::min(body_.limit - body_.data.size(), b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        used += take;
        if (take < b.size()) {
          body_.truncated = true;
          ec = http::error::body_limit;
          return used;
        }
      }
      ec = {};
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<CappedBody>;
using RequestMessage = http::request<CappedBody>;

// After a reply that ends the connection we stop sending and wait briefly for
// the client to close, discarding a little input, so that unread request
// bytes do not turn our close into a reset that destroys the reply in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerDiscardCap = 64 * 1024;

// Connections taken per turn of the I/O thread. Between turns the requests of
// connections taken earlier are read, so that a burst of new connections
// cannot push out (see Options::maxConnections) a client whose request has
// already arrived.
constexpr int kAcceptBatch = 16;

bool isParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Conn;

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  std::string address;
  std::string session;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  asio::steady_timer deadlineTimer{ioc};
  std::map<std::string, Handler> handlers;  // read-only once serving
  // I/O thread only.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool stopped = false;
  std::string lastAcceptError;  // logged once until an accept succeeds

  std::mutex mu;  // guards serving/closed and the stop callback
  bool serving = false;
  bool closed = false;
  std::optional<Context::Cancelable> handlerCtx;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::thread io;
  // Declared after ioc so that it is destroyed first: queued handler tasks
  // hold connections whose sockets belong to ioc.
  std::optional<asio::thread_pool> pool;

  void logLine(std::string_view line) const {
    if (opts.log) opts.log(line);
  }

  void acceptNext();
  void onAcceptable(const error_code& ec);
  void acceptError(const std::string& what);
  bool makeRoom();
  void shutdownNow();
  Reply invoke(const Handler& h, const std::string& path, Request& req);
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Server::Impl& s, tcp::socket sock)
      : srv(s),
        stream(std::move(sock)),
        buffer(std::max<size_t>(16 * 1024, s.opts.headerLimit + 8 * 1024)) {}

  Server::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  SteadyClock::time_point readStart;
  std::string path;
  const Handler* handler = nullptr;
  std::optional<http::response<http::empty_body>> interim;
  std::optional<http::response<http::string_body>> res;
  std::array<char, 4096> discard{};
  size_t discarded = 0;
  bool dropped = false;
  // Whether the connection is waiting on its client (reading a request,
  // idle between requests, lingering), and since when; such a connection may
  // be closed to make room for a new one.
  bool waiting = false;
  SteadyClock::time_point waitingSince;

  void start() { readHeader(); }

  void readHeader() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(srv.opts.headerLimit));
    // The body is capped by CappedBody on decoded bytes instead. (An empty
    // optional would refuse every declared length in this Beast version.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->get().body().limit = srv.opts.bodyLimit;
    readStart = SteadyClock::now();
    waiting = true;
    waitingSince = readStart;
    stream.expires_after(srv.opts.readHeaderTimeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  bool admitted(const RequestMessage& req) const {
    if (req.method() != http::verb::post || req.method_string() != "POST") return false;
    auto hosts = req.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1) return false;
    if (hosts.first->value() != srv.address) return false;
    auto origins = req.equal_range(http::field::origin);
    for (auto it = origins.first; it != origins.second; ++it) {
      if (!it->value().empty()) return false;
    }
    auto tok = req.find(beast::string_view(kSessionHeader.data(), kSessionHeader.size()));
    if (tok == req.end()) return false;
    auto v = tok->value();
    return crypto::ConstantTimeEqual(std::string_view(v.data(), v.size()), srv.session);
  }

  void onHeader(error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        return finish(Reply::Text(431, "431 Request Header Fields Too Large"), false);
      }
      if (isParseError(ec)) return finish(Reply::Text(400, "400 Bad Request"), false);
      return drop();  // timeout, client gone, server closing
    }
    const RequestMessage& req = parser->get();
    if (!admitted(req)) return finish(Reply::Text(403, "denied"), false);
    auto target = req.target();
    std::string_view t(target.data(), target.size());
    path = std::string(t.substr(0, t.find('?')));
    auto it = srv.handlers.find(path);
    if (it == srv.handlers.end()) {
      if (srv.opts.unknownPath == Options::UnknownPath::Denied) {
        return finish(Reply::Text(403, "denied"), false);
      }
      return finish(Reply::Text(404, "404 page not found"), false);
    }
    handler = &it->second;
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      interim.emplace(http::status::continue_, 11);
      stream.expires_at(readStart + srv.opts.readTimeout);
      http::async_write(stream, *interim, [self = shared_from_this()](error_code wec, size_t) {
        if (wec) return self->drop();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser->is_done()) return onBody({});
    stream.expires_at(readStart + srv.opts.readTimeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (ec && ec != http::error::body_limit) return drop();
    stream.expires_never();
    waiting = false;
    auto& msg = parser->get();
    Request req;
    req.path = path;
    auto ct = msg[http::field::content_type];
    req.contentType.assign(ct.data(), ct.size());
    req.truncated = msg.body().truncated;
    req.body = std::move(msg.body().data);
    bool keepAlive = !req.truncated && parser->keep_alive();
    auto ctxHandler = handler;
    asio::post(*srv.pool, [self = shared_from_this(), ctxHandler, keepAlive,
                           req = std::move(req)]() mutable {
      Reply rep = self->srv.invoke(*ctxHandler, self->path, req);
      auto& ioc = self->srv.ioc;
      asio::post(ioc, [self = std::move(self), keepAlive, rep = std::move(rep)]() mutable {
        self->finish(std::move(rep), keepAlive);
      });
    });
  }

  // Writes the reply; then either waits for the next request or ends the
  // connection.
  void finish(Reply rep, bool keepAlive) {
    if (dropped) return;
    waiting = false;
    res.emplace();
    res->version(11);
    res->result(static_cast<unsigned>(rep.status));
    res->set(http::field::cache_control, "no-store");
    if (!rep.contentType.empty()) res->set(http::field::content_type, rep.contentType);
    if (rep.contentType.rfind("text/plain", 0) == 0) res->set("X-Content-Type-Options", "nosniff");
    res->body() = std::move(rep.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    stream.expires_after(srv.opts.writeTimeout);
    http::async_write(stream, *res, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      if (ec) return self->drop();
      if (keepAlive) return self->readHeader();
      self->linger();
    });
  }

  void linger() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return drop();
    // Served already: the first to go when room is needed.
    waiting = true;
    waitingSince = SteadyClock::time_point::min();
    stream.expires_after(kLinger);
    lingerRead();
  }

  void lingerRead() {
    stream.async_read_some(asio::buffer(discard),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             self->discarded += n;
                             if (ec || self->discarded > kLingerDiscardCap) return self->drop();
                             self->lingerRead();
                           });
  }

  // Closes the socket now; any pending operation ends with an error.
  void drop() {
    if (dropped) return;
    dropped = true;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    srv.conns.erase(this);
  }
};

Reply Server::Impl::invoke(const Handler& h, const std::string& path, Request& req) {
  try {
    Context ctx = handlerCtx->ctx.WithTimeout(opts.writeTimeout);
    Result<Reply> r = h(ctx, req);
    if (!r) {
      logLine(fmt::format("loopback: handler for {} failed: {}", path, r.error().Message()));
      return Reply::Text(500, "Internal Server Error");
    }
    if (r->status < 200 || r->status > 599) {
      logLine(fmt::format("loopback: handler for {} gave status {}", path, r->status));
      return Reply::Text(500, "Internal Server Error");
    }
    return std::move(*r);
  } catch (const std::exception& e) {
    logLine(fmt::format("loopback: handler for {} threw: {}", path, e.what()));
  } catch (...) {
    logLine(fmt::format("loopback: handler for {} threw", path));
  }
  return Reply::Text(500, "Internal Server Error");
}

void Server::Impl::acceptNext() {
  if (stopped) return;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { onAcceptable(ec); });
}

// A repeated failure (out of descriptors, say) is logged once, not at every
// retry.
void Server::Impl::acceptError(const std::string& what) {
  if (what == lastAcceptError) return;
  lastAcceptError = what;
  logLine(fmt::format("loopback: accept: {}", what));
}

// Closes the connection that has waited longest on its client; false when
// every connection is being served. A connection whose client has already
// sent bytes we have not read yet is not waiting on its client but on us (on
// a busy machine the I/O thread can be behind): closing it would drop a
// request that arrived in time, so it is passed over.
bool Server::Impl::makeRoom() {
  std::shared_ptr<Conn> victim;
  for (auto it = conns.begin(); it != conns.end();) {
    auto c = it->second.lock();
    if (!c) {
      it = conns.erase(it);  // already gone
      continue;
    }
    if (c->waiting && (!victim || c->waitingSince < victim->waitingSince)) {
      int unread = 0;
      const bool served = c->waitingSince == SteadyClock::time_point::min();
      if (served || ::ioctl(c->stream.socket().native_handle(), FIONREAD, &unread) != 0 || unread == 0) {
        victim = c;
      }
    }
    ++it;
  }
  if (conns.size() < opts.maxConnections) return true;
  if (!victim) return false;
  victim->drop();
  return true;
}

void Server::Impl::onAcceptable(const error_code& ec) {
  if (stopped) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    acceptError(ec.message());
  } else {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      // accept4 so that the socket is close-on-exec from the start: tools run
      // by other threads must never inherit a connection.
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED) continue;
        // Out of descriptors or memory: wait a little rather than spin.
        acceptError(std::strerror(e));
        retryTimer.expires_after(std::chrono::milliseconds(50));
        retryTimer.async_wait([this](error_code tec) {
          if (!tec) acceptNext();
        });
        return;
      }
      lastAcceptError.clear();
      if (conns.size() >= opts.maxConnections && !makeRoom()) {
        ::close(fd);
        continue;
      }
      tcp::socket sock(ioc);
      error_code aec;
      sock.assign(tcp::v4(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>(*this, std::move(sock));
      conns[c.get()] = c;
      c->start();
    }
  }
  acceptNext();
}

void Server::Impl::shutdownNow() {
  if (stopped) return;
  stopped = true;
  error_code ec;
  acceptor.close(ec);
  retryTimer.cancel();
  deadlineTimer.cancel();
  auto all = std::move(conns);
  conns.clear();
  for (auto& [p, weak] : all) {
    if (auto c = weak.lock()) c->drop();
  }
  if (handlerCtx) handlerCtx->cancel();
  ioc.stop();
}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Open(Options opts) {
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  Impl& im = *s->impl_;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::System(errno, "listen tcp 127.0.0.1:0"));
  error_code ec;
  im.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail("listen tcp 127.0.0.1:0: " + ec.message());
  }
  im.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = im.acceptor.local_endpoint(ec);
  if (ec) {
    Error err = ec.value() != 0 && &ec.category() == &boost::system::system_category()
                    ? Error::System(ec.value(), "listen tcp 127.0.0.1:0")
                    : Error("listen tcp 127.0.0.1:0: " + ec.message());
    im.acceptor.close(ec);
    return Fail(std::move(err));
  }
  s->port_ = local.port();
  s->address_ = fmt::format("127.0.0.1:{}", s->port_);
  auto token = crypto::RandomBytes(32);
  if (!token) {
    im.acceptor.close(ec);
    return Fail(token.error());
  }
  s->session_ = Base64URLRaw(*token);
  im.address = s->address_;
  im.session = s->session_;
  return s;
}

void Server::Handle(std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->serving) return;
  impl_->handlers[std::move(path)] = std::move(handler);
}

Status Server::Serve(const Context& ctx) {
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.closed) return Fail("loopback server is closed");
  if (im.serving) return Fail("loopback server is already serving");
  im.serving = true;
  im.handlerCtx = ctx.WithCancel();
  im.pool.emplace(std::max<size_t>(1, im.opts.workers));
  im.acceptNext();
  if (auto deadline = ctx.Deadline()) {
    im.deadlineTimer.expires_at(*deadline);
    im.deadlineTimer.async_wait([&im](error_code ec) {
      if (!ec) im.shutdownNow();
    });
  }
  // Runs on whichever thread ends the context; it only queues the shutdown.
  im.onStop.emplace(ctx.Token(), std::function<void()>(
                                     [&im] { asio::post(im.ioc, [&im] { im.shutdownNow(); }); }));
  im.io = std::thread([&im] {
    for (;;) {
      try {
        im.ioc.run();
        return;
      } catch (const std::exception& e) {
        // Nothing in the I/O path throws on purpose; keep serving if it does.
        im.logLine(fmt::format("loopback: I/O thread: {}", e.what()));
      }
    }
  });
  return Ok();
}

void Server::Close() {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.closed) return;
    im.closed = true;
  }
  im.onStop.reset();  // waits for a stop callback that is running right now
  if (im.handlerCtx) im.handlerCtx->cancel();
  if (im.io.joinable()) {
    asio::post(im.ioc, [&im] { im.shutdownNow(); });
    im.io.join();
  } else {
    error_code ec;
    im.acceptor.close(ec);
  }
  if (im.pool) {
    im.pool->stop();  // handlers not yet started are abandoned
    im.pool->join();  // running ones finish (their context is cancelled)
    im.pool.reset();
  }
}

}  // namespace tavrin::loopback
