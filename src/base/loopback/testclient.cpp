#include "base/loopback/testclient.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

namespace tavrin::loopback::testclient {

namespace http = boost::beast::http;

// Returns an empty UniqueFd when socket creation or connect fails. The setsockopt results are not
// checked.
UniqueFd Connect(unsigned short port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  timeval tv{};
  // Splits the milliseconds into a timeval: 15000 ms gives 15 s and 0 µs, and 1500 ms gives 1 s
  // and 500000 µs. With these timeouts, recv and send fail with EAGAIN instead of blocking
  // forever, and ReadResponse reports that as "timed out".
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an EPIPE failure instead of SIGPIPE. Any error other than EINTR, or a zero-byte send,
// returns false.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Response ReadResponse(int fd) {
  Response out;
  // eager lets the parser take body bytes in the same put call that finishes the header. The body
  // limit is 16 MiB; a larger body makes put report an error.
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(16u << 20);
  // Holds bytes received but not yet consumed. put may use only a prefix, such as the header part,
  // and the rest stays here for the next round.
  std::string pending;
  char buf[8192];
  bool eof = false;
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // need_more only means the parser wants more bytes, so control falls through to recv; any
      // other error ends the read.
      if (ec && ec != http::error::need_more) {
        out.error = "parse: " + ec.message();
        return out;
      }
      if (parser.is_done()) break;
      // A successful put that consumed bytes may be able to consume more of pending, so parsing
      // repeats before any new recv.
      if (!ec && used > 0) continue;
    }
    if (eof) {
      // put_eof insists on some input first (an assertion in debug builds).
      if (pending.empty() && !parser.got_some()) {
        out.error = "connection closed";
        return out;
      }
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        out.error =
            pending.empty() && !parser.got_some() ? "connection closed" : "truncated response";
        return out;
      }
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : std::strerror(errno);
      return out;
    }
    // A zero return is the peer's orderly close. The loop goes round again so leftover pending
    // bytes are parsed before put_eof, which lets a body without a length end at the close.
    if (n == 0) {
      eof = true;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  // headerNames keeps the received spelling and order, duplicates included. headers is keyed by
  // lower-case name, and a repeated field is joined, so "X: a" then "x: b" reads as "a, b".
  for (const auto& f : msg) {
    std::string name(f.name_string());
    out.headerNames.push_back(name);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value(f.value());
    auto [it, fresh] = out.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  out.body = msg.body();
  // keep_alive is false for HTTP/1.1 with Connection: close, or for HTTP/1.0 without keep-alive.
  out.closed = !msg.keep_alive();
  return out;
}

Response Exchange(unsigned short port, std::string_view raw) {
  UniqueFd fd = Connect(port);
  if (!fd) {
    Response r;
    r.error = "connect failed";
    return r;
  }
  if (!SendAll(fd.get(), raw)) {
    // The server may refuse before reading everything; its reply still counts.
    Response r = ReadResponse(fd.get());
    // The send failure becomes the error only when no status was parsed and ReadResponse recorded
    // no error of its own.
    if (r.status == 0 && r.error.empty()) r.error = "send failed";
    return r;
  }
  return ReadResponse(fd.get());
}

std::string Build(const Post& p) {
  std::string out = p.method + " " + p.path + " HTTP/1.1\r\n";
  if (!p.host.empty()) out += "Host: " + p.host + "\r\n";
  if (!p.session.empty()) out += "X-Tavrin-Session: " + p.session + "\r\n";
  // Extra fields are appended verbatim after Host and the session field, so a test can send
  // duplicate or conflicting framing headers.
  for (const auto& [k, v] : p.extra) out += k + ": " + v + "\r\n";
  if (p.chunked) {
    out += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hex. A 250-byte body becomes chunks of size 64 (100 bytes), 64
    // and 32 (50 bytes), then the terminating 0 chunk; an empty body yields only the 0 chunk.
    for (size_t i = 0; i < p.body.size(); i += 100) {
      std::string_view piece = std::string_view(p.body).substr(i, 100);
      out += fmt::format("{:x}\r\n", piece.size());
      out += piece;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", p.body.size());
  out += p.body;
  return out;
}

}  // namespace tavrin::loopback::testclient
