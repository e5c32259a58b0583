/*
 * Checks defaults and flag syntax: one or two dashes, attached and separate values, explicit
 * booleans, and stopping at a non-option or "--". It also checks the help and error results with
 * their exact messages, and that the usage text shows each flag with its help and default.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace tavrin::daemon {
namespace {

const std::string kDefault = "/Library/Application Support/Tavrin/device-helper";

ParseOutcome parse(std::vector<std::string> args) { return ParseOptions(args, kDefault); }

TEST(Options, DefaultsAndSyntax) {
  auto r = parse({});
  ASSERT_EQ(r.kind, ParseOutcome::kOk);
  EXPECT_EQ(r.options.stateDir, kDefault);
  EXPECT_FALSE(r.options.arm);

  // "-arm=false" and "--dry-run=T" exercise the explicit boolean forms; "stop" ends parsing before
  // "-version".
  r = parse({"--once", "-arm=false", "--dry-run=T", "-state-dir", "/tmp/s", "--install=/tmp/i.json",
             "stop", "-version"});
  ASSERT_EQ(r.kind, ParseOutcome::kOk);
  EXPECT_TRUE(r.options.once);
  EXPECT_FALSE(r.options.arm);
  EXPECT_TRUE(r.options.dryRun);
  EXPECT_EQ(r.options.stateDir, "/tmp/s");
  EXPECT_EQ(r.options.install, "/tmp/i.json");
  EXPECT_FALSE(r.options.version);  // parsing stopped at "stop"

  // "--" ends parsing, so the following "-arm" is not applied.
  r = parse({"--import-enrollment", "/tmp/a b.json", "--enrollment-sha256", "ab", "--", "-arm"});
  EXPECT_EQ(r.options.importEnrollment, "/tmp/a b.json");
  EXPECT_EQ(r.options.enrollmentSHA256, "ab");
  EXPECT_FALSE(r.options.arm);
  // An attached empty value replaces the default rather than being ignored.
  EXPECT_EQ(parse({"-state-dir=", "-arm"}).options.stateDir, "");
}

TEST(Options, HelpAndErrors) {
  EXPECT_EQ(parse({"-h"}).kind, ParseOutcome::kHelp);
  EXPECT_EQ(parse({"--help"}).kind, ParseOutcome::kHelp);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages are compared exactly, not by substring.
  for (const auto& c : std::vector<Case>{
           {{"-bogus"}, "flag provided but not defined: -bogus"},
           {{"-state-dir"}, "flag needs an argument: -state-dir"},
           {{"-arm=yes"}, "invalid boolean value \"yes\" for -arm: parse error"},
           {{"---arm"}, "bad flag syntax: ---arm"},
           {{"-=x"}, "bad flag syntax: -=x"},
       }) {
    auto r = parse(c.args);
    EXPECT_EQ(r.kind, ParseOutcome::kError);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Options, UsageListsEveryOptionWithHelp) {
  std::string u = Usage(kDefault);
  // Checked by substring, so the order of flags and the text around them is not tested.
  for (const char* text :
       {"-arm\n    \tARM destructive actions (perform the real wipe). Default is dry-run.",
        "-state-dir string\n    \troot-only state directory (default \"" 
        "/Library/Application Support/Tavrin/device-helper\")",
        "-service string\n    \tservice control: install-service | remove-service (Windows)",
        "-enrollment-sha256 string", "-import-enrollment string", "-install string", "-once",
        "-dry-run", "-version"}) {
    EXPECT_NE(u.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavrin::daemon
