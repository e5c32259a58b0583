#include "tools/devserver/http.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace tavrin::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  ServerOptions opts;
  Handler handler;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;

  struct Conn {
    // The raw descriptor is kept so Stop can shut the socket down from its own thread without
    // touching the asio object, which belongs to the serve thread.
    int fd = -1;
    bool closed = false;  // guarded by mu; set before the fd is closed
    std::thread thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  // stopping is what acceptLoop and delayed answers watch; stopped only makes a second Stop call
  // return at once.
  bool stopping = false;
  bool stopped = false;
  std::list<std::shared_ptr<Conn>> conns;
  std::thread acceptThread;

  void acceptLoop();
  void serve(tcp::socket sock, std::shared_ptr<Conn> conn);
  template <class Stream>
  void serveStream(Stream& stream);
  // Joins the threads of connections that have ended. Called with mu held.
  void reapLocked();
};

// Only connections marked closed are joined, and closed is set after serving ends, so join waits
// just for the close in finish; live connections stay listed. Running this on each accept keeps
// finished entries from piling up.
void HttpServer::Impl::reapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->closed && (*it)->thread.joinable()) {
      // The thread has marked itself closed and is about to return.
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::acceptLoop() {
  for (;;) {
    tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    std::lock_guard<std::mutex> lk(mu);
    // accept blocks without mu held; Stop's shutdown of the listener makes it return with an
    // error, and this check ends the loop before that error is treated as transient.
    if (stopping) return;
    if (ec) {
      // Out of descriptors or an aborted handshake: keep serving.
      continue;
    }
    reapLocked();
    auto conn = std::make_shared<Conn>();
    // Read before the socket is moved into the thread.
    conn->fd = sock.native_handle();
    // mu is held while the thread starts, so the new thread cannot mark itself closed (finish
    // takes mu) before its entry is in conns.
    conn->thread = std::thread([this, s = std::move(sock), conn]() mutable {
      serve(std::move(s), conn);
    });
    conns.push_back(std::move(conn));
  }
}

template <class Stream>
void HttpServer::Impl::serveStream(Stream& stream) {
  // Lives across requests so bytes already read past one request are kept for the next parse on
  // the same connection.
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // A body above opts.bodyLimit (8 << 20 = 8 MiB by default) or headers above 65536 bytes make
    // read fail and take the 400 path below.
    parser.body_limit(opts.bodyLimit);
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    bhttp::read(stream, buf, parser, ec);
    if (ec) {
      // Bytes that are not HTTP get the answer any web server would give;
      // a peer that simply went away gets nothing.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        static const std::string kBad =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::system::error_code ignored;
        asio::write(stream, asio::buffer(kBad), ignored);
      }
      return;
    }
    auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // "/a?b=1" gives "/a"; with no '?' find returns npos and the whole target is kept.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Repeated header names keep only the last value, since the map entry is overwritten.
      r.headers[name] = std::string(f.value());
    }
    r.body = std::move(req.body());

    Response res = handler(r);
    if (res.delay.count() > 0) {
      std::unique_lock<std::mutex> lk(mu);
      // wait_for returns true only when stopping is set, so a Stop during the delay ends the
      // connection without an answer; after the full delay it returns false and the answer
      // proceeds.
      if (cv.wait_for(lk, res.delay, [&] { return stopping; })) return;
    }
    if (res.drop) return;
    // The connection ends after raw bytes whether or not the write succeeded.
    if (res.raw) {
      asio::write(stream, asio::buffer(*res.raw), ec);
      return;
    }
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), req.version()};
    out.set(bhttp::field::server, "tavrin-devserver");
    // Handler headers are set after Server, so a handler can replace it.
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = std::move(res.body);
    out.prepare_payload();
    // Mirrors the request: HTTP/1.1 stays open unless it sent Connection: close, HTTP/1.0 closes
    // unless it asked for keep-alive.
    out.keep_alive(req.keep_alive());
    bhttp::write(stream, out, ec);
    if (ec || !out.keep_alive()) return;
  }
}

void HttpServer::Impl::serve(tcp::socket sock, std::shared_ptr<Conn> conn) {
  // closed is set under mu before the close, so Stop, which shuts down only fds not marked closed,
  // never acts on a descriptor number already released and possibly reused.
  auto finish = [&](tcp::socket& s) {
    {
      std::lock_guard<std::mutex> lk(mu);
      conn->closed = true;
    }
    boost::system::error_code ignored;
    s.close(ignored);
  };
  if (opts.tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
    boost::system::error_code ec;
    // A failed handshake skips serving but still runs finish so the thread can be reaped.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serveStream(stream);
    // Closes the TCP socket directly, without a TLS close_notify.
    finish(stream.next_layer());
  } else {
    serveStream(sock);
    finish(sock);
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(ServerOptions opts, Handler handler) {
  std::unique_ptr<HttpServer> srv(new HttpServer());
  srv->impl_ = std::make_unique<Impl>();
  Impl& im = *srv->impl_;
  im.opts = std::move(opts);
  im.handler = std::move(handler);
  try {
    if (im.opts.tls) {
      im.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      im.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3);
      im.ssl->use_certificate_chain(asio::buffer(im.opts.certPEM));
      im.ssl->use_private_key(asio::buffer(im.opts.keyPEM), asio::ssl::context::pem);
    }
    // Loopback only, whatever the caller asks for.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), im.opts.port);
    im.acceptor.open(ep.protocol());
    // Lets a restart on a fixed port bind while old connections linger in TIME_WAIT.
    im.acceptor.set_option(asio::socket_base::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    // With port 0 the system picks one; this reads the real number back.
    im.port = im.acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    return Fail(fmt::format("devserver listen: {}", e.what()));
  }
  // The reference stays valid because Impl is heap-allocated and kept by srv until Stop has joined
  // this thread.
  im.acceptThread = std::thread([&im] { im.acceptLoop(); });
  return srv;
}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->opts.tls ? "https" : "http", impl_->port);
}

void HttpServer::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    // Makes Stop idempotent, so the destructor after an explicit Stop does nothing.
    if (im.stopped) return;
    im.stopped = true;
    im.stopping = true;
    for (auto& c : im.conns) {
      // shutdown rather than close wakes reads and writes blocked in the serve thread but leaves
      // the descriptor for that thread to close in finish.
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  im.cv.notify_all();
  // Wakes the blocked accept().
  ::shutdown(im.acceptor.native_handle(), SHUT_RDWR);
  if (im.acceptThread.joinable()) im.acceptThread.join();
  // After the accept thread is joined no entry can be added. The list is taken out under mu and
  // joined without it, because serve threads need mu in finish and in the delay wait; joining
  // while holding mu would wait forever.
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    conns.swap(im.conns);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  boost::system::error_code ignored;
  im.acceptor.close(ignored);
}

Result<std::pair<int, std::string>> PlainRequest(uint16_t port, const std::string& method,
                                                 const std::string& target,
                                                 const std::string& body) {
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(sock, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // 64u << 20 = 67108864 bytes.
    parser.body_limit(64u << 20);
    // Connect, write and read throw on failure and are turned into Fail below; any HTTP status,
    // 200 or not, is returned as a result.
    bhttp::read(sock, buf, parser);
    auto& res = parser.get();
    return std::pair<int, std::string>(res.result_int(), res.body());
  } catch (const boost::system::system_error& e) {
    return Fail(fmt::format("admin request to 127.0.0.1:{}: {}", port, e.what()));
  }
}

}  // namespace tavrin::devserver
