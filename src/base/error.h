#pragma once
// Errors as values. An Error carries its message and, when it wraps another
// error, that inner error stays inspectable: a system error number, a
// cancellation, a deadline, or a typed detail such as an HTTP failure answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tavrin {

// Sentinel identities, compared by address: an error "is" a sentinel when it,
// or any error it wraps, was made from it.
struct ErrorCode {
  const char* name;
};

inline constexpr ErrorCode kCanceled{"context canceled"};
inline constexpr ErrorCode kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorCode kNotExist{"file does not exist"};

// Extra typed data that an error may carry (for example an HTTP status).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with a sentinel identity; message defaults to the sentinel's name.
  static Error Of(const ErrorCode& code, std::string message = {});
  // A system error: "<what>: <strerror(errnum)>", Errno() == errnum.
  static Error System(int errnum, std::string_view what);
  static Error Canceled() { return Of(kCanceled); }
  static Error DeadlineExceeded() { return Of(kDeadlineExceeded); }
  // An error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // A new error with the given full message whose cause is *this (Go's %w).
  [[nodiscard]] Error Wrap(std::string message) const;
  // "<prefix>: <this message>", wrapping *this.
  [[nodiscard]] Error Prefix(std::string_view prefix) const;

  // Attaches a typed detail to this error (replacing any it had).
  Error& SetDetail(std::shared_ptr<const ErrorDetail> detail) {
    detail_ = std::move(detail);
    return *this;
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // Searches this error and its causes.
  bool Is(const ErrorCode& code) const;
  int Errno() const;  // 0 when no system error is in the chain
  bool IsCanceled() const { return Is(kCanceled); }
  bool IsDeadline() const { return Is(kDeadlineExceeded); }
  template <class D>
  const D* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorCode* code_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
// "Error or none" for operations without a value.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace tavrin

// Propagate an error: `auto v = TAVRIN_TRY(expr);` returns the error from the
// enclosing function (which must return a Result or Status) when expr failed.
#define TAVRIN_TRY(expr)                                               \
  ({                                                                   \
    auto&& tavrin_try_result_ = (expr);                                \
    if (!tavrin_try_result_) return ::tavrin::Fail(std::move(tavrin_try_result_).error()); \
    std::move(tavrin_try_result_).value();                             \
  })
