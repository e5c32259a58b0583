/*
 * Tests error chains: system errors, sentinels, details and errno stay findable through Prefix and
 * Wrap, and TAVRIN_TRY returns the first failure.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// A detail subtype, so As can find it by dynamic_cast through the wrapping errors.
struct HttpDetail : ErrorDetail {
  int status = 0;
};

Result<int> half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // When half fails, TAVRIN_TRY returns that error from quarter at once.
  int h = TAVRIN_TRY(half(v));
  return TAVRIN_TRY(half(h));
}

TEST(Error, WrappedCausesStayInspectable) {
  Error sys = Error::System(ENOENT, "open /x");
  EXPECT_EQ(sys.Message(), "open /x: no such file or directory");
  Error wrapped = sys.Prefix("parse /x").Prefix("init");
  EXPECT_EQ(wrapped.Message(), "init: parse /x: open /x: no such file or directory");
  // Errno and Is walk past two Prefix layers to the system error.
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_TRUE(wrapped.Is(kNotExist));
  EXPECT_FALSE(wrapped.IsCanceled());

  Error c = Error::Canceled().Prefix("checkin");
  EXPECT_TRUE(c.IsCanceled());
  EXPECT_FALSE(c.IsDeadline());
  EXPECT_TRUE(Error::DeadlineExceeded().Wrap("x").IsDeadline());

  auto d = std::make_shared<HttpDetail>();
  d->status = 403;
  Error api = Error::WithDetail("http 403: no", d).Prefix("checkin");
  ASSERT_NE(api.As<HttpDetail>(), nullptr);
  EXPECT_EQ(api.As<HttpDetail>()->status, 403);
  EXPECT_EQ(sys.As<HttpDetail>(), nullptr);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, and the second half fails on the odd value.
  EXPECT_EQ(quarter(6).error().Message(), "odd");
  // 5 fails at the first step, so the message is the same "odd".
  EXPECT_EQ(quarter(5).error().Message(), "odd");
}

}  // namespace
}  // namespace tavrin
