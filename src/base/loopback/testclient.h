#pragma once
// Test-only raw HTTP client for the loopback servers: the tests speak to a
// real socket with exactly the bytes a hostile local process could send,
// rather than calling handlers.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace tavrin::loopback::testclient {

struct Response {
  int status = 0;                              // 0: no response (closed, reset or timed out)
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> headerNames;        // as received, in order
  std::string body;
  std::string error;    // why there is no response
  bool closed = false;  // the server ended the connection after this response
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking socket connected to 127.0.0.1:port; reads and writes time out
// after `timeout`. Invalid on failure.
UniqueFd Connect(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
bool SendAll(int fd, std::string_view data);
// Reads one response; also notes whether the server closed afterwards.
Response ReadResponse(int fd);
// Connects, sends raw, reads one response.
Response Exchange(unsigned short port, std::string_view raw);

struct Post {
  std::string host;  // the Host field; empty leaves it out
  std::string path = "/";
  std::string session;  // the session field; empty leaves it out
  std::string body;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> extra;  // further fields
  bool chunked = false;  // send the body chunked (in 100-byte chunks)
};
std::string Build(const Post& p);

}  // namespace tavrin::loopback::testclient
