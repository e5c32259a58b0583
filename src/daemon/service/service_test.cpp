#include "service/service.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

TEST(Service, SignalCancelsAndCountsAsSuccess) {
  std::atomic<int> calls{0};
  // As in the daemon: block first, so no thread (the sender included) can
  // take the signal with its default action.
  BlockTerminationSignals();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGINT);  // a second signal is absorbed
  });
  Status s = service::Run([&](const Context& ctx) -> Status {
    ++calls;
    while (ctx.SleepFor(std::chrono::seconds(10))) {
    }
    // Keep running past the second signal to show it does not kill us.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Fail(ctx.Err());
  });
  sender.join();
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(calls.load(), 1);
}

TEST(Service, OtherErrorsAreReturned) {
  Status s = service::Run([](const Context&) -> Status { return Fail("boom"); });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "boom");
}

}  // namespace
}  // namespace tavrin::service
