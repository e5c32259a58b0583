/*
 * Checks DecodeLockState against a full snapshot, a bare one and a table of malformed inputs, and
 * checks LockChanged against single-field edits of one base state. Each table case streams its own
 * text or name into the failure message, so a broken case identifies itself.
 */
#include "app/lock/lockstate.h"

#include <gtest/gtest.h>

namespace tavrin::app::lock {
namespace {

TEST(LockStateTest, DecodesTheKeysItReadsAndIgnoresTheRest) {
  auto s = DecodeLockState(
      R"({"locked":true,"command_uuid":"A","message":"Call IT","changed_at":"2026-03-01T12:00:00Z",)"
      R"("ui_active":true,"url":"http://127.0.0.1:5555","session":"S","extra":[1,2]})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->locked);
  EXPECT_EQ(s->commandUUID, "A");
  EXPECT_EQ(s->message, "Call IT");
  EXPECT_EQ(s->url, "http://127.0.0.1:5555");
  EXPECT_EQ(s->session, "S");

  // An empty id still decodes, because only the type of command_uuid is checked and not its
  // content. The null message and url and the absent session all come back as nullopt.
  auto bare = DecodeLockState(R"({"locked":false,"command_uuid":"","message":null,"url":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->locked);
  EXPECT_FALSE(bare->message);
  EXPECT_FALSE(bare->url);
  EXPECT_FALSE(bare->session);
}

TEST(LockStateTest, RefusesWhatDoesNotDecode) {
  // Covers unparsable text, a top-level value that is not an object, each mandatory key missing,
  // of another type or null, each optional key of another type, and text trailing the object.
  const char* cases[] = {
      "",
      "not json",
      "{}",
      "[]",
      "null",
      R"({"command_uuid":"A"})",
      R"({"locked":true})",
      R"({"locked":"true","command_uuid":"A"})",
      R"({"locked":1,"command_uuid":"A"})",
      R"({"locked":null,"command_uuid":"A"})",
      R"({"locked":true,"command_uuid":7})",
      R"({"locked":true,"command_uuid":null})",
      R"({"locked":true,"command_uuid":"A","message":5})",
      R"({"locked":true,"command_uuid":"A","url":{"port":5555}})",
      R"({"locked":true,"command_uuid":"A","session":true})",
      R"({"locked":true,"command_uuid":"A"} trailing)",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeLockState(c)) << c;
}

TEST(LockStateTest, ChangedOnlyForANewIdOrMessage) {
  LockState base{true, "A", "m", "http://127.0.0.1:1", "S"};
  // Copies base and applies one edit, so each case differs from base in exactly one field.
  auto with = [&](auto edit) {
    LockState s = base;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    LockState next;
    bool changed;
  } cases[] = {
      {"same", base, false},
      {"new id", with([](LockState& s) { s.commandUUID = "B"; }), true},
      {"new message", with([](LockState& s) { s.message = "other"; }), true},
      {"message gone", with([](LockState& s) { s.message.reset(); }), true},
      {"empty message is a message", with([](LockState& s) { s.message = ""; }), true},
      {"new url", with([](LockState& s) { s.url = "http://127.0.0.1:2"; }), false},
      {"new session", with([](LockState& s) { s.session = "T"; }), false},
      {"unlocked", with([](LockState& s) { s.locked = false; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LockChanged(base, c.next), c.changed) << c.name;
  EXPECT_TRUE(LockChanged(std::nullopt, base));
  LockState noMessage = with([](LockState& s) { s.message.reset(); });
  // Two states that both lack a message are equal on it, so nullopt against nullopt counts as
  // unchanged.
  EXPECT_FALSE(LockChanged(noMessage, noMessage));
}

}  // namespace
}  // namespace tavrin::app::lock
