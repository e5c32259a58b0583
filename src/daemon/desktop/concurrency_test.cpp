// The bridge under contention: the check-in loop's operations, the UI
// watcher's Pending and relayed requests all at once. The test passes when
// everything finishes (no deadlock between requestMu and mu) and the state
// stays consistent; run it under the sanitizers for data races.

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/bridge.h"
#include "desktop/testutil.h"

namespace tavrin::desktop {
namespace {

using namespace testutil;

TEST(BridgeConcurrency, OperationsAndRelayedRequestsFinish) {
  Dirs dirs;
  FakeClock clock;
  FakeServer server;
  Bridge* self = nullptr;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  // The server answers from several threads' requests, and now and then the
  // "check-in loop" acts on the bridge while a request is being relayed, as
  // the dispatcher may.
  Upstream upstream = [&](const Context&, const api::Exchange& ex) -> Result<api::Answer> {
    int n = ++inFlight;
    int m = maxInFlight.load();
    while (n > m && !maxInFlight.compare_exchange_weak(m, n)) {
    }
    static thread_local std::minstd_rand rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
    const unsigned roll = rng() % 20;
    if (roll == 0) self->ClearSupport();
    if (roll == 1) (void)self->Offer(kBase, kOtherSessionID, kToken, "Bo", "view", kStart + 60);
    if (roll == 2) (void)self->Pending();
    std::this_thread::yield();
    --inFlight;
    if (roll == 3) return Fail(Error("reset"));
    api::Answer a;
    a.status = 200;
    a.body = roll == 4 ? R"({"status":"ended","events":[]})" : R"({"status":"active","events":[]})";
    (void)ex;
    return a;
  };
  auto b = Bridge::New(dirs.stateDir(), dirs.published(), TestHooks(clock, upstream));
  ASSERT_TRUE(b);
  self = b->get();

  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    constexpr int kIterations = 300;
    // App requests on several threads.
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const char* actions[] = {"poll", "accept", "frame", "stop", "decline"};
        for (int i = 0; i < kIterations; ++i) {
          const std::string& id = (i + t) % 3 == 0 ? kOtherSessionID : kSessionID;
          auto r = self->HandleSupport(Context::Background(),
                                       SupportRequest(AppBody(actions[(i + t) % 5], id, "aW1n")));
          if (r) {
            EXPECT_EQ(r->body.find(kToken), std::string::npos);
          }
        }
      });
    }
    // The check-in loop and the UI watcher.
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        (void)self->Offer(kBase, i % 2 ? kSessionID : kOtherSessionID, kToken, "Ann", "control", kStart + 600);
        if (i % 3 == 0) self->ClearSupport();
        if (i % 7 == 0) (void)self->NoteRestart("cmd", "Editor");
        if (i % 11 == 0) self->ReconcileUptime(1);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations * 4; ++i) {
        (void)self->Pending();
        (void)self->Current();
      }
    });
    for (auto& th : threads) th.join();
  });
  if (work.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "bridge operations did not finish: deadlock";
    std::abort();
  }
  // requestMu let only one request talk to the server at a time.
  EXPECT_EQ(maxInFlight.load(), 1);
  // The published file is still one well-formed snapshot without the credential.
  const std::string published = tavrin::testing::ReadFile(dirs.published());
  EXPECT_TRUE(json::Parse(published)) << published;
  EXPECT_EQ(published.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace tavrin::desktop
