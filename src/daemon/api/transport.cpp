#include "api/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"

namespace tavrin::api {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host part of a URL without brackets, for the certificate name check.
std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string h(host);
  curl_free(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Per-exchange state shared with libcurl's callbacks.
struct State {
  const Context* ctx = nullptr;
  const Exchange* ex = nullptr;
  CURL* handle = nullptr;
  std::string host;
  Answer answer;
  uint64_t received = 0;
  bool headChecked = false;
  bool stoppedByHead = false;
  bool limitHit = false;
  bool headersDone = false;
  bool canceled = false;
  std::optional<Error> sinkError;
  // The first TLS record header that came back from the peer.
  bool sawRecord = false;
  bool notTLS = false;
};

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  const size_t len = size * n;
  if (!st->headChecked) {
    st->headChecked = true;
    long status = 0;
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
    if (st->ex->acceptHead && !st->ex->acceptHead(static_cast<int>(status))) {
      st->stoppedByHead = true;
      return 0;
    }
  }
  const uint64_t room = st->ex->bodyLimit - st->received;
  const size_t take = room < len ? static_cast<size_t>(room) : len;
  if (take > 0) {
    if (st->ex->sink) {
      Status s = st->ex->sink(std::string_view(data, take));
      if (!s) {
        st->sinkError = s.error();
        return 0;
      }
    } else {
      st->answer.body.append(data, take);
    }
    st->received += take;
  }
  if (take < len) {
    st->limitHit = true;
    return 0;
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx answers are followed by the real one.
    if (status >= 200) st->headersDone = true;
  }
  return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<State*>(userdata);
  if (st->ctx->Done()) {
    st->canceled = true;
    return 1;
  }
  return 0;
}

// Watches the records the peer sends: a peer that is not speaking TLS (a plain
// HTTP server, say) answers with bytes that are no TLS record type.
void onTLSMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  auto* st = static_cast<State*>(arg);
  if (writeP != 0 || contentType != SSL3_RT_HEADER || len < 1 || st->sawRecord) return;
  st->sawRecord = true;
  const auto type = static_cast<const unsigned char*>(buf)[0];
  st->notTLS = type < SSL3_RT_CHANGE_CIPHER_SPEC || type > 24;
}

// Trust comes from the system store (and SSL_CERT_FILE / SSL_CERT_DIR), never
// from a bundle compiled into libcurl. The host name is checked by OpenSSL as
// part of chain verification so a mismatch has its own verification result.
CURLcode onSSLContext(CURL*, void* sslctx, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (!st->host.empty()) {
    int ok = isIPAddress(st->host) ? X509_VERIFY_PARAM_set1_ip_asc(param, st->host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, st->host.c_str(), 0);
    if (ok != 1) return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_msg_callback(ctx, onTLSMessage);
  SSL_CTX_set_msg_callback_arg(ctx, st);
  return CURLE_OK;
}

// Whether OpenSSL's packed error code in curl's message says the peer's bytes
// were not a TLS record ("wrong version number").
bool textSaysNotTLS(std::string_view text) {
  size_t pos = text.find("error:");
  if (pos == std::string_view::npos || pos + 14 > text.size()) return false;
  unsigned long code = 0;
  for (size_t i = pos + 6; i < pos + 14; ++i) {
    char c = text[i];
    int v = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) return false;
    code = code * 16 + static_cast<unsigned long>(v);
  }
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER;
}

Error withNet(Error e, NetError ne) {
  e.SetDetail(std::make_shared<const NetError>(std::move(ne)));
  return e;
}

// The cause of a failed exchange, classified from what curl and OpenSSL saw.
Error classify(CURLcode rc, const State& st, const char* errbuf, long osErrno) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  NetError ne;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      ne.kind = NetError::Kind::Resolve;
      return withNet(Error(text), ne);
    case CURLE_COULDNT_CONNECT:
      ne.kind = NetError::Kind::Connect;
      if (osErrno != 0) return withNet(Error::System(static_cast<int>(osErrno), "connect"), ne);
      return withNet(Error(text), ne);
    case CURLE_OPERATION_TIMEDOUT:
      ne.kind = NetError::Kind::Timeout;
      return withNet(Error(text), ne);
    case CURLE_PEER_FAILED_VERIFICATION: {
      ne.kind = NetError::Kind::Certificate;
      long v = X509_V_OK;
      curl_easy_getinfo(st.handle, CURLINFO_SSL_VERIFYRESULT, &v);
      if (v == X509_V_OK) {
        // The chain verified but libcurl's own name check refused it.
        ne.verifyResult = X509_V_ERR_HOSTNAME_MISMATCH;
        ne.verifyText = text;
      } else {
        ne.verifyResult = v;
        ne.verifyText = X509_verify_cert_error_string(v);
      }
      return withNet(Error(text), ne);
    }
    default:
      break;
  }
  if (st.notTLS || textSaysNotTLS(text)) {
    ne.kind = NetError::Kind::NotTLS;
    return withNet(Error(text), ne);
  }
  return withNet(Error(text), ne);
}

}  // namespace

Result<Answer> Perform(const Context& ctx, const Exchange& ex) {
  globalInit();
  auto transportFailure = [&](const Error& cause) {
    auto te = std::make_shared<TransportError>();
    te->Method = ex.method;
    te->URL = ex.url;
    Error e = cause.Wrap(fmt::format("{} {}: {}", ex.method, Quote(ex.url), cause.Message()));
    e.SetDetail(std::move(te));
    return Fail(std::move(e));
  };
  if (ctx.Done()) return transportFailure(ctx.Err());

  // Declared before the handle: libcurl may still call the TLS callbacks
  // (which see `st`) while the handle is cleaned up.
  State st;
  st.ctx = &ctx;
  st.ex = &ex;
  st.host = hostOf(ex.url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& hd : ex.headers) list = curl_slist_append(list, hd.c_str());
  // No "Expect: 100-continue" round trip before bodies.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return transportFailure(Error("could not create an HTTP handle"));
  st.handle = h.get();
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (ex.method == "GET" && ex.body == nullptr) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (ex.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    static const std::string kEmpty;
    const std::string& body = ex.body != nullptr ? *ex.body : kEmpty;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }

  CURLcode rc = curl_easy_perform(c);

  if (st.canceled || (rc != CURLE_OK && ctx.Done())) {
    Error cause = ctx.Err();
    if (cause.Message().empty()) cause = Error::Canceled();
    return transportFailure(cause);
  }
  if (st.sinkError) return Fail(*st.sinkError);

  bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (st.stoppedByHead || st.limitHit)) ||
            (st.headersDone && ex.tolerateBodyErrors);
  if (!ok) {
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    return transportFailure(classify(rc, st, errbuf, osErrno));
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  st.answer.status = static_cast<int>(status);
  curl_header* loc = nullptr;
  if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &loc) == CURLHE_OK && loc != nullptr &&
      loc->value != nullptr) {
    st.answer.location = loc->value;
  }
  Answer out = std::move(st.answer);
  h.reset();
  return out;
}

}  // namespace tavrin::api
