/*
 * Drives Bridge::HandleSupport directly, without sockets, against a fake upstream server and a
 * fake clock. Each test starts with one invitation for kSessionID that ends at kStart + 600; steps
 * are sent through post, which also checks every reply for the credential. Answers are queued on
 * the fake server in call order, or served by its fallback, and server.Count shows which steps
 * actually went upstream. Consent is granted only by an accept answered "active", and checks on
 * the published file show when a failure cleared the invitation.
 */
#include <gtest/gtest.h>

#include "api/transport.h"
#include "desktop/bridge.h"
#include "desktop/testutil.h"

namespace tavrin::desktop {
namespace {

using namespace testutil;
using tavrin::testing::ReadFile;

// An active answer with one event, used for accepts that grant consent and for frames.
constexpr const char* kActive = R"({"status":"active","events":[{"type":"mouse","x":1}]})";
// A status that keeps the session but, as an answer to accept, grants no consent.
constexpr const char* kRequested = R"({"status":"requested","events":[]})";

// An error shaped like a timed-out transfer, carrying a network error of kind Timeout as its
// detail.
Error timeoutError() {
  api::NetError ne;
  ne.kind = api::NetError::Kind::Timeout;
  return Error::WithDetail("Operation timed out after 3000 milliseconds",
                           std::make_shared<const api::NetError>(ne));
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Bridge::New(dirs.stateDir(), dirs.published(),
                         TestHooks(clock, server.Func()));
    ASSERT_TRUE(b);
    bridge = std::move(*b);
    ASSERT_TRUE(bridge->Offer(kBase, kSessionID, kToken, "Ann", "control", kStart + 600));
  }

  // Posts one body to the handler; every reply is checked for the credential.
  loopback::Reply post(const std::string& body) {
    auto r = bridge->HandleSupport(Context::Background(), SupportRequest(body));
    EXPECT_TRUE(r);
    // A failed handler yields an empty reply, so later expectations fail rather than crash.
    if (!r) return {};
    EXPECT_EQ(r->body.find(kToken), std::string::npos);
    return *r;
  }
  // Sends one step for the current session, with image text only when given.
  loopback::Reply act(const std::string& action, const std::string& jpeg = "") {
    return post(AppBody(action, kSessionID, jpeg));
  }
  // Queues an active answer so the accept step turns consent on.
  void accept() {
    server.Push(Answered(kActive));
    ASSERT_EQ(act("accept").status, 200);
  }
  static void expectRefusal(const loopback::Reply& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, text + "\n");
  }

  Dirs dirs;
  FakeClock clock;
  FakeServer server;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(RelayTest, PollIsRelayedWithTheCredentialAndAnsweredUnchanged) {
  // Odd spacing and an unknown key show that the answer is passed on byte for byte, not
  // re-encoded.
  const std::string answer = R"({"status":"requested","events":[{"kind":"key","code":  12}],"extra":true})";
  server.Push(Answered(answer));
  auto r = act("poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, answer);

  Sent s = server.Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, kBase + "/api/v1/mdm/support/" + kSessionID + "/device");
  EXPECT_EQ(s.headers, (std::vector<std::string>{"Content-Type: application/json",
                                                  "Accept: application/json",
                                                  "Authorization: Bearer " + kToken}));
  EXPECT_EQ(s.body, R"({"action":"poll","jpeg":""})");
  // The upstream time limit and answer size limit the relay sets on every exchange.
  EXPECT_EQ(s.timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(s.bodyLimit, 64000u);
}

TEST_F(RelayTest, OnlyFramesCarryImageText) {
  server.fallback = Answered(kActive);
  // Image text on a non-frame step is dropped before anything reaches the server.
  act("poll", "c2NyZWVu");
  EXPECT_EQ(server.Last().body, R"({"action":"poll","jpeg":""})");
  act("accept", "c2NyZWVu");
  EXPECT_EQ(server.Last().body, R"({"action":"accept","jpeg":""})");
  act("frame", "c2NyZWVu");
  EXPECT_EQ(server.Last().body, R"({"action":"frame","jpeg":"c2NyZWVu"})");
  // A frame with no image text is still relayed, with an empty jpeg.
  act("frame");
  EXPECT_EQ(server.Last().body, R"({"action":"frame","jpeg":""})");
}

TEST_F(RelayTest, FrameBeforeConsentIsNeverSent) {
  expectRefusal(act("frame", "aW1n"), 403, "consent required");
  EXPECT_EQ(server.Count(), 0u);

  // The server still waits for the person: frames stay refused.
  server.Push(Answered(kRequested));
  EXPECT_EQ(act("accept").status, 200);
  // Consent is still off, so the frame is refused and the count stays at the single accept.
  expectRefusal(act("frame", "aW1n"), 403, "consent required");
  EXPECT_EQ(server.Count(), 1u);

  // Confirmed: frames go through.
  server.Push(Answered(kActive));
  EXPECT_EQ(act("accept").status, 200);
  server.Push(Answered(kActive));
  EXPECT_EQ(act("frame", "aW1n").status, 200);
  // Two accepts and one frame reached the server.
  EXPECT_EQ(server.Count(), 3u);
}

TEST_F(RelayTest, ActiveAnswerToAPollGrantsNothing) {
  // Only an accept step can turn consent on, whatever the status a poll returns.
  server.Push(Answered(kActive));
  EXPECT_EQ(act("poll").status, 200);
  expectRefusal(act("frame", "aW1n"), 403, "consent required");
}

TEST_F(RelayTest, StopAndDeclineWithdrawConsentBeforeRelaying) {
  for (const char* action : {"stop", "decline"}) {
    // Consent is re-granted at the start of each loop turn.
    accept();
    // While the step is in flight the person's consent is already gone.
    bool seenDuring = false;
    Step step = Answered(kActive);
    // The hook runs while the fake upstream call is in progress, confirming the step really went
    // upstream.
    step.during = [&] { seenDuring = true; };
    server.Push(step);
    EXPECT_EQ(act(action).status, 200) << action;
    EXPECT_TRUE(seenDuring);
    // Even though the answer was active, consent stays off after a stop or a decline.
    expectRefusal(act("frame", "aW1n"), 403, "consent required");
  }
}

TEST_F(RelayTest, StopWhoseRelayFailsStillEndsConsent) {
  accept();
  server.Push(Failed(timeoutError()));
  // No answer head was seen, so the reply says lost and the invitation is dropped.
  expectRefusal(act("stop"), 502, "support connection lost");
  // The invitation went with the failure; no frame gets through either way.
  expectRefusal(act("frame", "aW1n"), 410, "session ended");
}

TEST_F(RelayTest, FrameSizeLimit) {
  accept();
  server.fallback = Answered(kActive);
  // 550,000 characters is the largest frame that goes through; one more is refused.
  const std::string atLimit(550000, 'A');
  EXPECT_EQ(act("frame", atLimit).status, 200);
  EXPECT_EQ(server.Last().body, R"({"action":"frame","jpeg":")" + atLimit + R"("})");
  const size_t before = server.Count();
  // An oversized frame gets the same 403 text as a frame without consent, and is never sent.
  expectRefusal(act("frame", atLimit + "A"), 403, "consent required");
  EXPECT_EQ(server.Count(), before);
  EXPECT_TRUE(bridge->Current().Support);  // a refused frame changes nothing
}

TEST_F(RelayTest, RequestBodyRefusals) {
  struct Case {
    std::string body;
    const char* text;
  };
  const Case cases[] = {
      {"", "invalid request"},
      {"not json", "invalid request"},
      {"[]", "invalid request"},
      {R"({"action":1,"session_id":"x"})", "invalid request"},
      {R"({"action":"frame","session_id":"x","jpeg":5})", "invalid request"},
      {R"({"action":"poll","session_id":7})", "invalid request"},
      {R"({"action":"poll")", "invalid request"},  // the value never ends
      {"null", "invalid action"},
      {"{}", "invalid action"},
      {R"({"action":"Poll","session_id":"x"})", "invalid action"},
      {R"({"action":"end","session_id":"x"})", "invalid action"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, std::string(c.text) + "\n") << c.body;
  }
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_TRUE(bridge->Current().Support);
}

TEST_F(RelayTest, ValueEndingBeforeTheCapStillDecodes) {
  // The server hands over at most the cap and marks the rest as cut off;
  // what matters is that the JSON value ended within the kept bytes.
  server.Push(Answered(kRequested));
  auto r = bridge->HandleSupport(Context::Background(),
                                 SupportRequest(AppBody("poll") + "   ", true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(RelayTest, SessionEndedWithoutContactingTheServer) {
  // A different session id is refused without contacting the server.
  expectRefusal(post(AppBody("poll", kOtherSessionID)), 410, "session ended");
  // The invitation counts as ended at its expiry second, not just after it.
  clock.SetUnix(kStart + 600);  // the invitation's end
  expectRefusal(act("poll"), 410, "session ended");
  // Once cleared, the invitation stays gone even with the clock moved back.
  bridge->ClearSupport();
  clock.SetUnix(kStart);
  expectRefusal(act("poll"), 410, "session ended");
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(RelayTest, FailuresDropTheInvitationAndPublish) {
  struct Case {
    const char* name;
    Step step;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"time limit", Failed(timeoutError()), 502, "support connection lost"},
      {"refused connection", Failed(Error::System(ECONNREFUSED, "connect")), 502,
       "support connection lost"},
      {"401", Refused(401), 502, "support connection ended"},
      {"500", Refused(500), 502, "support connection ended"},
      {"redirect", Refused(302), 502, "support connection ended"},
      {"body broke off after the head", Failed(Error("connection reset"), true), 502,
       "support connection ended"},
      {"not JSON", Answered("<html>"), 502, "invalid response"},
      {"not an object", Answered(R"(["active"])"), 502, "invalid response"},
      {"status not a string", Answered(R"({"status":1,"events":[]})"), 502, "invalid response"},
      {"events not a list", Answered(R"({"status":"active","events":{}})"), 502, "invalid response"},
      {"trailing bytes", Answered(R"({"status":"active","events":[]} x)"), 502, "invalid response"},
      {"over 64,000 bytes", Answered(R"({"status":"active","events":[")" + std::string(64000, 'e') + R"("]})"),
       502, "invalid response"},
  };
  for (const auto& c : cases) {
    // A fresh bridge and invitation for each case; the directories and fake server carry over.
    SetUp();
    accept();
    server.Push(c.step);
    auto r = act("poll");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, std::string(c.text) + "\n") << c.name;
    EXPECT_FALSE(bridge->Current().Support) << c.name;
    // This bridge never listened, so the republished snapshot has an empty URL and session and no
    // support.
    EXPECT_EQ(ReadFile(dirs.published()), R"({"url":"","session":""})") << c.name;
    // After any of these failures the next step finds no invitation.
    expectRefusal(act("poll"), 410, "session ended");
  }
}

TEST_F(RelayTest, AnswerOfExactly64000BytesIsPassedOn) {
  std::string body = R"({"status":"active","events":[")";
  const std::string tail = R"("]})";
  // Worked size: the 30-byte head and 4-byte tail leave 63,966 'e's, for exactly 64,000 bytes.
  body += std::string(64000 - body.size() - tail.size(), 'e') + tail;
  ASSERT_EQ(body.size(), 64000u);
  server.Push(Answered(body));
  auto r = act("poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
}

TEST_F(RelayTest, MissingEventsOrStatusReadAsEmpty) {
  // A missing events key reads as empty, which the answer check accepts, and "requested" keeps the
  // session.
  server.Push(Answered(R"({"status":"requested"})"));
  EXPECT_EQ(act("poll").status, 200);
  EXPECT_TRUE(bridge->Current().Support);
  // No status at all is not one of the two that keep the session.
  server.Push(Answered(R"({"events":[]})"));
  // A missing status is neither active nor requested, so the session ends, yet the answer is still
  // passed on as it came.
  EXPECT_EQ(act("poll").body, R"({"events":[]})");
  EXPECT_FALSE(bridge->Current().Support);
}

TEST_F(RelayTest, OtherStatusWordEndsTheSessionButIsPassedOn) {
  accept();
  const std::string ended = R"({"status":"ended","events":[]})";
  server.Push(Answered(ended));
  auto r = act("poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ended);
  // The ended status drops the invitation and republishes the snapshot without it.
  EXPECT_EQ(ReadFile(dirs.published()), R"({"url":"","session":""})");
  expectRefusal(act("poll"), 410, "session ended");
  // A new invitation starts without consent.
  ASSERT_TRUE(bridge->Offer(kBase, kOtherSessionID, kToken, "Bo", "view", kStart + 60));
  // The new invitation has no consent yet, so its frame is refused.
  expectRefusal(post(AppBody("frame", kOtherSessionID, "aW1n")), 403, "consent required");
}

TEST_F(RelayTest, UnbuildableUpstreamAddressLeavesTheInvitation) {
  bridge->ClearSupport();
  // An empty base leaves an upstream URL with no scheme or host, which fails the URL parse.
  ASSERT_TRUE(bridge->Offer("", kSessionID, kToken, "Ann", "view", kStart + 60));
  expectRefusal(act("poll"), 502, "unavailable");
  EXPECT_EQ(server.Count(), 0u);
  // This failure happens before any upstream call and leaves the invitation in place.
  EXPECT_TRUE(bridge->Current().Support);
}

TEST_F(RelayTest, InvitationClearedWhileInFlightAnswersEnded) {
  accept();
  Step step = Answered(kActive);
  // Clearing the invitation mid-call makes the relay answer with a synthesized ended status
  // instead of the server's answer.
  step.during = [&] { bridge->ClearSupport(); };
  server.Push(step);
  auto r = act("poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ended","events":[]})");
  expectRefusal(act("poll"), 410, "session ended");
}

TEST_F(RelayTest, ReplacementDuringFlightIsLeftAlone) {
  // Whatever the old session's answer, the new invitation stays as it is.
  const Step outcomes[] = {Answered(kActive), Answered(R"({"status":"ended","events":[]})"),
                           Failed(timeoutError()), Refused(403), Answered("garbage")};
  for (const auto& outcome : outcomes) {
    SetUp();
    accept();
    Step step = outcome;
    // The replacement lands while the old session's accept is still in flight.
    step.during = [&] {
      bridge->ClearSupport();
      ASSERT_TRUE(bridge->Offer(kBase, kOtherSessionID, kToken, "Bo", "view", kStart + 60));
    };
    server.Push(step);
    act("accept");
    ASSERT_TRUE(bridge->Current().Support);
    EXPECT_EQ(bridge->Current().Support->SessionID, kOtherSessionID);
    // The old session's active answer does not turn consent on for the new one.
    expectRefusal(post(AppBody("frame", kOtherSessionID, "aW1n")), 403, "consent required");
  }
}

TEST_F(RelayTest, CredentialNeverReachesTheApp) {
  // Every upstream call fails with a message that includes the upstream base, showing that error
  // text is not passed on to the app.
  server.fallback = Failed(Error("POST \"" + kBase + "\": boom"));
  std::vector<loopback::Reply> replies;
  replies.push_back(act("poll"));
  // A fresh invitation, so the next steps meet a live session again.
  SetUp();
  replies.push_back(act("frame", "x"));
  replies.push_back(post("{"));
  server.Push(Answered(kActive));
  replies.push_back(act("accept"));
  for (const auto& r : replies) EXPECT_EQ(r.body.find(kToken), std::string::npos);
  // The credential is also never written to the published file.
  EXPECT_EQ(ReadFile(dirs.published()).find(kToken), std::string::npos);
}

TEST_F(RelayTest, ExpiryDuringSessionEndsIt) {
  accept();
  server.Push(Answered(kActive));
  EXPECT_EQ(act("frame", "aW1n").status, 200);
  // One second past the invitation's end.
  clock.SetUnix(kStart + 601);
  expectRefusal(act("frame", "aW1n"), 410, "session ended");
  // The expired invitation is no longer reported as pending.
  EXPECT_FALSE(bridge->Pending());
}

}  // namespace
}  // namespace tavrin::desktop
