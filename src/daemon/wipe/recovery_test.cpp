/*
 * Tests the recovery administrator flow against a fake machine whose account listing comes from
 * JSON. FakeRecoveryMode wraps the fake's runner and records calls to the app executable.
 * Depending on the mode, it adds the requested account to the machine JSON, adds a variant of it,
 * does nothing or fails. Every other command goes to the fake's own runner, so the second listing
 * sees what the mode wrote. The last test swaps the app for real shell scripts to check the bytes
 * on standard input and the time limit.
 */
#include "wipe/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "wipe/testutil.h"

namespace tavrin::wipe {
namespace {

namespace fsys = std::filesystem;
using testutil::Exit;
using testutil::FakeMachine;
using Json = nlohmann::json;

constexpr const char* kName = "tavrin-r-0123456789ab";
// 21 characters, inside the 12 to 128 range.
constexpr const char* kPassword = "correct horse battery";

TEST(ValidateRecovery, NameAndPasswordRules) {
  std::string twelveMultiByte;
  // é is two bytes in UTF-8, so this string is 24 bytes but 12 characters; dropping the last two
  // bytes leaves 11.
  for (int i = 0; i < 12; ++i) twelveMultiByte += "é";
  std::string combining;  // 12 letters each followed by a combining accent
  // Each pair is two code points, so this counts as 24 characters, within range.
  for (int i = 0; i < 12; ++i) combining += "e\u0301";
  // The name cases cover upper-case hex, one digit short or over, a wrong prefix, leading text, a
  // trailing newline and a non-hex letter. The password cases cover both length bounds, CR, LF,
  // NUL and invalid UTF-8.
  struct Case {
    std::string name, password;
    bool ok;
  } cases[] = {
      {kName, kPassword, true},
      {"tavrin-r-0123456789AB", kPassword, false},
      {"tavrin-r-0123456789a", kPassword, false},
      {"tavrin-r-0123456789abc", kPassword, false},
      {"tavrin-x-0123456789ab", kPassword, false},
      {"xtavrin-r-0123456789ab", kPassword, false},
      {"tavrin-r-0123456789ab\n", kPassword, false},
      {"tavrin-r-0123456789ag", kPassword, false},
      {"", kPassword, false},
      {kName, std::string(12, 'x'), true},
      {kName, std::string(11, 'x'), false},
      {kName, std::string(128, 'x'), true},
      {kName, std::string(129, 'x'), false},
      {kName, "abcdef\nghijkl", false},
      {kName, "abcdef\rghijkl", false},
      {kName, std::string("abcdef\0ghijkl", 13), false},
      {kName, twelveMultiByte, true},
      {kName, twelveMultiByte.substr(0, twelveMultiByte.size() - 2), false},
      {kName, combining, true},
      {kName, "abcdefghijk\xff", false},
  };
  for (const auto& c : cases) {
    auto st = ValidateRecovery(c.name, c.password);
    EXPECT_EQ(bool(st), c.ok) << c.name << " / " << c.password.size() << " bytes";
    if (!st) {
      EXPECT_EQ(st.error().Message(), "invalid recovery administrator credentials");
    }
  }
}

TEST(ChooseRecoveryUID, AboveEveryListedUID) {
  auto users = [](std::vector<int64_t> uids) {
    std::vector<User> v;
    for (auto u : uids) v.push_back(User{"u" + std::to_string(u), "", u, false, false, ""});
    return v;
  };
  // UIDs below 501 never matter, and neither does their order in the list.
  EXPECT_EQ(*ChooseRecoveryUID(users({0, 89, 501, 502})), 503);
  EXPECT_EQ(*ChooseRecoveryUID(users({502, 0, 501, 89})), 503);
  EXPECT_EQ(*ChooseRecoveryUID(users({0, 89, 248})), 501);
  // Negative UIDs fall below the floor, as does an empty listing.
  EXPECT_EQ(*ChooseRecoveryUID(users({-2, -100})), 501);
  EXPECT_EQ(*ChooseRecoveryUID({}), 501);
  EXPECT_EQ(*ChooseRecoveryUID(users({600, 501})), 601);
  // INT64_MAX leaves no next UID, so this is an error.
  EXPECT_FALSE(ChooseRecoveryUID(users({INT64_MAX})));
}

// The quote and the backslash are escaped, é stays raw and the tab becomes \t. Keys come out as
// password, uid, username.
TEST(EncodeRecoveryRequest, ExactBytes) {
  EXPECT_EQ(EncodeRecoveryRequest("p\"w\\é\tx", 503, kName),
            R"({"password":"p\"w\\é\tx","uid":503,"username":"tavrin-r-0123456789ab"})");
}

// The highest UID is 502, so a successful run picks 503.
Json machine() {
  return Json::parse(R"({
    "users": [
      {"name": "root", "uid": 0, "home": "/var/root"},
      {"name": "_spotlight", "uid": 89, "home": "/var/empty"},
      {"name": "alice", "uid": 501, "home": "/Users/alice", "admin": true},
      {"name": "bob", "uid": 502, "home": "/Users/bob"}
    ],
    "groups": [{"name": "admin", "gid": 80, "members": ["root"]}]
  })");
}

// Stands in for the desktop app's recovery mode: reads the request and adds
// the account to the fake machine (or does something else on purpose).
struct FakeRecoveryMode {
  // Create adds the requested account as an administrator; CreateNonAdmin adds it without admin;
  // CreateOtherUID gives it a UID one higher. DoNothing exits 0 with no change, and Fail exits 1.
  enum class Mode { Create, CreateNonAdmin, CreateOtherUID, DoNothing, Fail } mode = Mode::Create;
  std::vector<testutil::Call> calls;

  Runner wrap(FakeMachine& fm) {
    Runner real = fm.tools.run;
    std::string app = fm.tools.paths.appExecutable;
    // Captures this and fm by reference, so both must outlive the returned runner; each test keeps
    // them on its stack.
    return [this, &fm, real, app](const Context& ctx, const proc::Options& o) {
      // Only the app executable is intercepted; dscl and the other tools run against the fake.
      if (o.argv.empty() || o.argv[0] != app) return real(ctx, o);
      // Records the context's deadline so the test can see the limit that CreateRecoveryAdmin
      // added.
      calls.push_back({o.argv, o.stdinData, o.timeout, ctx.Deadline()});
      if (mode == Mode::Fail) return Exit(1);
      if (mode == Mode::DoNothing) return Exit(0);
      Json req = Json::parse(o.stdinData.value_or("{}"));
      Json m = fm.mac->Machine();
      Json u = {{"name", req["username"]},
                {"uid", mode == Mode::CreateOtherUID ? req["uid"].get<int64_t>() + 1 : req["uid"].get<int64_t>()},
                {"gid", 20},
                {"home", "/Users/" + req["username"].get<std::string>()},
                {"shell", "/bin/zsh"},
                {"real_name", "Tavrin Recovery Administrator"},
                {"admin", mode != Mode::CreateNonAdmin}};
      m["users"].push_back(u);
      fm.mac->SetMachine(m);
      return Exit(0);
    };
  }
};

TEST(CreateRecoveryAdmin, CreatesThroughTheAppAndVerifies) {
  FakeMachine fm(machine());
  FakeRecoveryMode app;
  Tools tools{fm.tools.paths, app.wrap(fm)};
  // start and end bracket the call, so the recorded deadline can be bounded from both sides.
  auto start = Context::Clock::now();
  auto st = CreateRecoveryAdmin(Context::Background(), kName, kPassword, tools);
  auto end = Context::Clock::now();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(app.calls.size(), 1u);
  const auto& c = app.calls[0];
  EXPECT_EQ(c.argv, (std::vector<std::string>{fm.Path("/Applications/Tavrin Agent.app/Contents/MacOS/Tavrin Agent"),
                                              "--create-recovery-admin"}));
  EXPECT_EQ(c.stdinData.value_or(""),
            R"({"password":"correct horse battery","uid":503,"username":"tavrin-r-0123456789ab"})");
  EXPECT_LE(c.timeout, kRecoveryTimeout);
  ASSERT_TRUE(c.deadline);
  // The limit starts when the mode is run, somewhere between the two readings.
  EXPECT_GE(*c.deadline, start + kRecoveryTimeout);
  EXPECT_LE(*c.deadline, end + kRecoveryTimeout);
  // The password never appears in what the tools were given on their command lines.
  for (const auto& run : fm.Runs()) EXPECT_EQ(run.find(kPassword), std::string::npos) << run;
}

// appRuns counts calls that reached the app. Validation, a taken name and a failed listing all
// stop before it. The dscl fault makes the first listing fail with its own message.
TEST(CreateRecoveryAdmin, Failures) {
  struct Case {
    std::string what;
    std::string name, password;
    FakeRecoveryMode::Mode mode;
    std::function<void(Json&)> change;
    std::string want;
    size_t appRuns;
  } cases[] = {
      {"bad name", "tavrin-r-XYZ", kPassword, FakeRecoveryMode::Mode::Create, {},
       "invalid recovery administrator credentials", 0},
      {"short password", kName, "short", FakeRecoveryMode::Mode::Create, {},
       "invalid recovery administrator credentials", 0},
      {"name taken", kName, kPassword, FakeRecoveryMode::Mode::Create,
       [](Json& m) { m["users"].push_back({{"name", kName}, {"uid", 700}, {"home", "/Users/x"}}); },
       "recovery account already exists", 0},
      {"listing fails", kName, kPassword, FakeRecoveryMode::Mode::Create,
       [](Json& m) { m["faults"]["/usr/bin/dscl"] = {{"exit", 70}}; }, "dscl list UniqueID: exit status 70", 0},
      {"app fails", kName, kPassword, FakeRecoveryMode::Mode::Fail, {},
       "recovery account creation or credential verification failed", 1},
      {"app claims success", kName, kPassword, FakeRecoveryMode::Mode::DoNothing, {},
       "recovery administrator membership could not be verified", 1},
      {"not an administrator", kName, kPassword, FakeRecoveryMode::Mode::CreateNonAdmin, {},
       "recovery administrator membership could not be verified", 1},
      {"another UID", kName, kPassword, FakeRecoveryMode::Mode::CreateOtherUID, {},
       "recovery administrator membership could not be verified", 1},
  };
  for (const auto& c : cases) {
    Json m = machine();
    if (c.change) c.change(m);
    FakeMachine fm(m);
    FakeRecoveryMode app;
    app.mode = c.mode;
    Tools tools{fm.tools.paths, app.wrap(fm)};
    auto st = CreateRecoveryAdmin(Context::Background(), c.name, c.password, tools);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    EXPECT_EQ(app.calls.size(), c.appRuns) << c.what;
  }
}

TEST(CreateRecoveryAdmin, RealProcessGetsTheRequestOnStandardInputAndIsBounded) {
  FakeMachine fm(machine());
  std::string app = fm.tools.paths.appExecutable;
  fsys::create_directories(fsys::path(app).parent_path());
  // Keeps the request it was given, then fails.
  ::tavrin::testing::WriteFile(app, "#!/bin/sh\ncat > \"" + fm.Path("/request.json") + "\"\nexit 3\n", 0755);
  auto st = CreateRecoveryAdmin(Context::Background(), kName, kPassword, fm.tools);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "recovery account creation or credential verification failed");
  EXPECT_EQ(::tavrin::testing::ReadFile(fm.Path("/request.json")),
            R"({"password":"correct horse battery","uid":503,"username":"tavrin-r-0123456789ab"})");

  // A mode that never finishes is killed when the caller's limit passes.
  ::tavrin::testing::WriteFile(app, "#!/bin/sh\nexec sleep 600\n", 0755);
  // The one-second limit is shorter than 45 seconds, so the sleeping script is stopped and the
  // error is a deadline.
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(1));
  st = CreateRecoveryAdmin(ctx, kName, kPassword, fm.tools);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "recovery account creation or credential verification failed");
  EXPECT_TRUE(st.error().IsDeadline());
}

}  // namespace
}  // namespace tavrin::wipe
