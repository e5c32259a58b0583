/*
 * Unit tests for the recovery administrator mode, run against an in-memory FakeDirectory that
 * records each step as a string and can be made to fail at any one. Requests reach
 * CreateRecoveryAdmin through a real pipe, as the daemon's standard input does. The tests check
 * the full step order and the created attributes, refusal without root, and the decoding, size and
 * content rules, with no directory call on any refusal. They also check grapheme counting, that a
 * failure or negative answer at any step ends the run there, and ReadLimited's byte limit.
 */
#include "app/recovery/recoveryadmin.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/json.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app::recovery {
namespace {

constexpr const char* kName = "tavrin-r-0123456789ab";
constexpr const char* kPassword = "correct horse battery";

// The request on a pipe, as the daemon hands it over.
class Pipe {
 public:
  // All data is written before anything reads it, then the write end is closed so reads see end of
  // file after the data. A failed write stops early and leaves the data short.
  explicit Pipe(const std::string& data) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r_ = fds[0];
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fds[1]);
  }
  // Closes the read end; the write end was already closed in the constructor.
  ~Pipe() { ::close(r_); }
  int fd() const { return r_; }

 private:
  int r_ = -1;
};

std::string request(const std::string& password, int64_t uid, const std::string& name) {
  json::OJson j = {{"password", password}, {"uid", uid}, {"username", name}};
  return j.dump();
}

// A directory in memory that records every step and can fail at any one.
class FakeDirectory : public platform::LocalDirectory {
 public:
  std::vector<std::string> calls;
  std::string failAt;           // the step that fails with an error
  // Answers for the two existence checks; true makes CreateRecoveryAdmin stop at that step.
  bool nameTaken = false, uidTaken = false;
  // Answers for the two verification steps; false makes the run fail right after that step.
  bool passwordOpens = true, member = true;
  // The attributes and password last passed in, kept for the tests to inspect.
  platform::Attributes created;
  std::string passwordSet;

  Status Open() override { return step("Open"); }
  Result<bool> UserExistsByName(const std::string& n) override {
    if (Status st = step("UserExistsByName " + n); !st) return Fail(st.error());
    return nameTaken;
  }
  Result<bool> UserExistsByUID(int64_t uid) override {
    if (Status st = step("UserExistsByUID " + std::to_string(uid)); !st) return Fail(st.error());
    return uidTaken;
  }
  Status CreateUser(const std::string& n, const platform::Attributes& a) override {
    // Recorded before the step runs, so they are kept even when this step is the one made to fail.
    created = a;
    return step("CreateUser " + n);
  }
  Status SetPassword(const std::string& n, const std::string& p) override {
    passwordSet = p;
    return step("SetPassword " + n);
  }
  Status LookupGroup(const std::string& g) override { return step("LookupGroup " + g); }
  Status AddMember(const std::string& g, const std::string& u) override {
    return step("AddMember " + g + " " + u);
  }
  Status SynchronizeUser(const std::string& n) override { return step("SynchronizeUser " + n); }
  Status SynchronizeGroup(const std::string& g) override { return step("SynchronizeGroup " + g); }
  Result<bool> VerifyPassword(const std::string& n, const std::string&) override {
    if (Status st = step("VerifyPassword " + n); !st) return Fail(st.error());
    return passwordOpens;
  }
  Result<bool> IsMember(const std::string& g, const std::string& u) override {
    if (Status st = step("IsMember " + g + " " + u); !st) return Fail(st.error());
    return member;
  }
  Status CreateHomeFolder(const std::string& n) override { return step("CreateHomeFolder " + n); }

 private:
  Status step(const std::string& call) {
    calls.push_back(call);
    // failAt matches a call exactly or as a prefix followed by a space. The full entries of
    // kAllSteps therefore match exactly, while failAt "SynchronizeUser" would fail any
    // SynchronizeUser call.
    if (call.rfind(failAt + " ", 0) == 0 || call == failAt) return Fail("injected failure");
    return Ok();
  }
};

// The full successful run for kName and UID 503, one entry per directory call in order. The
// failure test slices it to expect the calls up to each failing step.
const std::vector<std::string> kAllSteps = {
    "Open",
    "UserExistsByName tavrin-r-0123456789ab",
    "UserExistsByUID 503",
    "CreateUser tavrin-r-0123456789ab",
    "SetPassword tavrin-r-0123456789ab",
    "LookupGroup admin",
    "AddMember admin tavrin-r-0123456789ab",
    "SynchronizeUser tavrin-r-0123456789ab",
    "SynchronizeGroup admin",
    "VerifyPassword tavrin-r-0123456789ab",
    "IsMember admin tavrin-r-0123456789ab",
    "CreateHomeFolder tavrin-r-0123456789ab",
};

// euid defaults to root, so only the non-root test changes it.
int runWith(const std::string& input, FakeDirectory& dir, uid_t euid = 0) {
  Pipe p(input);
  return CreateRecoveryAdmin(euid, p.fd(), dir);
}

TEST(RecoveryAdmin, CreatesTheAccountInOrder) {
  FakeDirectory dir;
  EXPECT_EQ(runWith(request(kPassword, 503, kName), dir), 0);
  EXPECT_EQ(dir.calls, kAllSteps);
  EXPECT_EQ(dir.passwordSet, kPassword);
  // Six attributes: the first five are fixed and compared as a whole, and the last is the
  // generated identifier.
  ASSERT_EQ(dir.created.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> fixed(dir.created.begin(), dir.created.end() - 1);
  EXPECT_EQ(fixed, (platform::Attributes{{"UniqueID", "503"},
                                         {"PrimaryGroupID", "20"},
                                         {"NFSHomeDirectory", "/Users/tavrin-r-0123456789ab"},
                                         {"UserShell", "/bin/zsh"},
                                         {"RealName", "Tavrin Recovery Administrator"}}));
  EXPECT_EQ(dir.created.back().first, "GeneratedUID");
  // Upper-case hexadecimal in 8-4-4-4-12 groups, with version digit 4 and variant 8 to B, as a
  // random QUuid::createUuid value has.
  EXPECT_TRUE(RE2::FullMatch(dir.created.back().second,
                             "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))
      << dir.created.back().second;

  // A fresh identifier for every account.
  FakeDirectory again;
  EXPECT_EQ(runWith(request(kPassword, 503, kName), again), 0);
  // Two runs must not share an identifier.
  EXPECT_NE(again.created.back().second, dir.created.back().second);
}

TEST(RecoveryAdmin, NotRootFailsWithoutTouchingTheDirectory) {
  // Several non-zero effective users are each refused with 1 before any directory call.
  for (uid_t euid : {501u, 502u, 65534u}) {
    FakeDirectory dir;
    EXPECT_EQ(runWith(request(kPassword, 503, kName), dir, euid), 1);
    EXPECT_TRUE(dir.calls.empty());
  }
}

TEST(RecoveryAdmin, RequestDecodingAndRules) {
  std::string combining;  // 12 letters, each followed by a combining accent
  // Each pair is one grapheme of two code points, so 24 code points count as 12 and pass.
  for (int i = 0; i < 12; ++i) combining += "e\u0301";
  std::string elevenCombining;
  for (int i = 0; i < 11; ++i) elevenCombining += "a\u0308";
  std::string family;  // one person-perceived character, seven code points
  // Each family is seven code points joined by zero-width joiners, so 84 code points count as 12.
  for (int i = 0; i < 12; ++i) family += "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  std::string flags;
  // Each flag is two regional indicators, so 22 code points count as 11 and fail.
  for (int i = 0; i < 11; ++i) flags += "\U0001F1E9\U0001F1EA";
  const std::string pw = kPassword;
  const std::string name = kName;
  std::string padded = request(pw, 503, name);
  // Spaces pad the request to exactly kMaxRequestBytes, 2047, which passes; one more space makes
  // 2048, which must be refused.
  std::string atLimit = padded + std::string(kMaxRequestBytes - padded.size(), ' ');
  std::string overLimit = atLimit + " ";

  struct Case {
    std::string what, input;
    int want;
  } cases[] = {
      {"valid", request(pw, 503, name), 0},
      {"other key order, white space, trailing line feed",
       "{ \"username\": \"" + name + "\",\n \"uid\": 503, \"password\": \"" + pw + "\" }\n", 0},
      {"extra keys ignored",
       R"({"password":"correct horse battery","uid":503,"username":"tavrin-r-0123456789ab","x":[1,{"y":null}]})", 0},
      {"12 characters", request(std::string(12, 'p'), 503, name), 0},
      {"11 characters", request(std::string(11, 'p'), 503, name), 1},
      {"128 characters", request(std::string(128, 'p'), 503, name), 0},
      {"129 characters", request(std::string(129, 'p'), 503, name), 1},
      {"12 letters with combining accents (24 code points)", request(combining, 503, name), 0},
      {"11 letters with combining accents", request(elevenCombining, 503, name), 1},
      {"12 family emoji (84 code points)", request(family, 503, name), 0},
      {"11 flags (22 code points)", request(flags, 503, name), 1},
      {"upper-case hexadecimal digits", request(pw, 503, "tavrin-r-0123456789AB"), 1},
      {"11 digits", request(pw, 503, "tavrin-r-0123456789a"), 1},
      {"13 digits", request(pw, 503, "tavrin-r-0123456789abc"), 1},
      {"other prefix", request(pw, 503, "tavrin-x-0123456789ab"), 1},
      {"trailing line feed in the name", request(pw, 503, name + "\n"), 1},
      {"uid 500", request(pw, 500, name), 1},
      {"uid 501", request(pw, 501, name), 0},
      {"negative uid", request(pw, -1, name), 1},
      {"uid as a string", R"({"password":"correct horse battery","uid":"503","username":"tavrin-r-0123456789ab"})", 1},
      {"uid with a fraction", R"({"password":"correct horse battery","uid":503.0,"username":"tavrin-r-0123456789ab"})", 1},
      {"uid beyond 64 bits", R"({"password":"correct horse battery","uid":18446744073709551616,"username":"tavrin-r-0123456789ab"})", 1},
      {"password missing", R"({"uid":503,"username":"tavrin-r-0123456789ab"})", 1},
      {"password null", R"({"password":null,"uid":503,"username":"tavrin-r-0123456789ab"})", 1},
      {"username missing", R"({"password":"correct horse battery","uid":503})", 1},
      {"uid missing", R"({"password":"correct horse battery","username":"tavrin-r-0123456789ab"})", 1},
      {"username a number", R"({"password":"correct horse battery","uid":503,"username":5})", 1},
      {"empty input", "", 1},
      {"not JSON", "password=x", 1},
      {"an array", "[]", 1},
      {"two objects", request(pw, 503, name) + request(pw, 503, name), 1},
      {"invalid UTF-8 in the password", "{\"password\":\"correct horse \xff\",\"uid\":503,\"username\":\"" + name + "\"}", 1},
      {"2047 bytes", atLimit, 0},
      {"2048 bytes of padding", overLimit, 1},
  };
  // Each case gets a fresh directory, so calls from one case never mix with another's.
  for (const auto& c : cases) {
    FakeDirectory dir;
    EXPECT_EQ(runWith(c.input, dir), c.want) << c.what;
    // A refused request never reaches the directory.
    if (c.want == 1) {
      EXPECT_TRUE(dir.calls.empty()) << c.what;
    }
  }
}

// Each expected count follows Qt's grapheme rules: combining marks, skin-tone modifiers and joiner
// sequences stay with their base, each pair of regional indicators is one flag, and CR LF is one
// cluster.
TEST(RecoveryAdmin, GraphemeClusters) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00e9", 1},                       // precomposed
      {"e\u0301", 1},                      // letter and combining accent
      {"e\u0301\u0323", 1},                // two marks on one letter
      {"\U0001F44D\U0001F3FD", 1},         // emoji with a skin tone
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},  // two flags
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // a family
      {"\r\n", 1},
      {"\uAC00\u1100\u1161", 2},           // a Hangul syllable and one made of jamo
  };
  for (const auto& c : cases) EXPECT_EQ(GraphemeCount(c.text), c.want) << c.text;
}

TEST(RecoveryAdmin, EachDirectoryStepThatFailsStopsTheRun) {
  // For step i, only steps 0 to i may run: the injected failure at i must end the run with 1.
  for (size_t i = 0; i < kAllSteps.size(); ++i) {
    FakeDirectory dir;
    dir.failAt = kAllSteps[i];
    EXPECT_EQ(runWith(request(kPassword, 503, kName), dir), 1) << kAllSteps[i];
    EXPECT_EQ(dir.calls, std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + i + 1))
        << kAllSteps[i];
  }
}

// Each case flips one answer, and the last recorded call must be the step that gave it.
TEST(RecoveryAdmin, NegativeAnswersStopTheRun) {
  struct Case {
    std::string what;
    void (*set)(FakeDirectory&);
    std::string lastStep;
  } cases[] = {
      {"name taken", [](FakeDirectory& d) { d.nameTaken = true; }, "UserExistsByName tavrin-r-0123456789ab"},
      {"uid taken", [](FakeDirectory& d) { d.uidTaken = true; }, "UserExistsByUID 503"},
      {"password does not open", [](FakeDirectory& d) { d.passwordOpens = false; }, "VerifyPassword tavrin-r-0123456789ab"},
      {"not a member", [](FakeDirectory& d) { d.member = false; }, "IsMember admin tavrin-r-0123456789ab"},
  };
  for (const auto& c : cases) {
    FakeDirectory dir;
    c.set(dir);
    EXPECT_EQ(runWith(request(kPassword, 503, kName), dir), 1) << c.what;
    ASSERT_FALSE(dir.calls.empty());
    EXPECT_EQ(dir.calls.back(), c.lastStep) << c.what;
  }
}

TEST(RecoveryAdmin, ReadLimited) {
  {
    // Exactly the limit is accepted and returned in full.
    Pipe p(std::string(kMaxRequestBytes, 'x'));
    auto r = ReadLimited(p.fd(), kMaxRequestBytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), kMaxRequestBytes);
  }
  {
    // Far more than the limit must fail.
    Pipe p(std::string(10000, 'x'));
    EXPECT_FALSE(ReadLimited(p.fd(), kMaxRequestBytes));
  }
  // An invalid descriptor makes read fail, which must be an error rather than empty data.
  EXPECT_FALSE(ReadLimited(-1, kMaxRequestBytes));
}

}  // namespace
}  // namespace tavrin::app::recovery
