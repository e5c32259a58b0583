#include "base/error.h"

#include <cstring>

namespace tavrin {

Error Error::Of(const ErrorCode& code, std::string message) {
  Error e(message.empty() ? std::string(code.name) : std::move(message));
  e.code_ = &code;
  return e;
}

Error Error::System(int errnum, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg;
  if (!what.empty()) {
    msg.append(what);
    msg.append(": ");
  }
  // System texts are written in lower case like every other message here
  // ("no such file or directory").
  std::string t(text);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  msg.append(t);
  Error e(std::move(msg));
  e.errno_ = errnum;
  if (errnum == ENOENT) e.code_ = &kNotExist;
  return e;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

Error Error::Wrap(std::string message) const {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::Prefix(std::string_view prefix) const {
  std::string msg(prefix);
  msg.append(": ");
  msg.append(message_);
  return Wrap(std::move(msg));
}

bool Error::Is(const ErrorCode& code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ == &code) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace tavrin
