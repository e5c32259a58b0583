/*
 * Pins the two signed byte layouts and the JSON rules of Command. It checks the exact canonical
 * strings, that fields go in byte for byte even at integer extremes, and that decoding ignores
 * unknown keys and round-trips through ToJson. It also checks that any wrongly typed value fails
 * the whole command without touching the target.
 */
#include "command/command.h"

#include <gtest/gtest.h>

namespace tavrin::command {
namespace {

// A version 2 command with every signed field and a message set. Once a signature and key id are
// added, it is also the expected result of decoding.
Command v2Fixture() {
  Command c;
  c.Version = 2;
  c.PayloadB64 = "eyJwaW4iOiIxMjM0In0=";
  c.CommandUUID = "5f1c0b7e-2d4a-4c1e-9a57-0b6d3f2e8c11";
  c.Action = "managed_lock";
  c.DeviceID = 42;
  c.Message = "Please return this computer";
  c.IssuedAt = 1765700000;
  return c;
}

TEST(CanonicalBytesTest, PinnedLayouts) {
  Command c = v2Fixture();
  EXPECT_EQ(CanonicalBytes(c),
            "tavrin-mdm-command-v2\n"
            "5f1c0b7e-2d4a-4c1e-9a57-0b6d3f2e8c11\n"
            "managed_lock\n"
            "42\n"
            "1765700000\n"
            "eyJwaW4iOiIxMjM0In0=");

  // Every version other than 2 uses the first layout, which leaves the
  // payload, the message, the signature and the key id out.
  for (int64_t version : {0, 1, 3, -1}) {
    SCOPED_TRACE(version);
    Command v1;
    v1.Version = version;
    v1.CommandUUID = "0c3f5e2a-7b1d-4e8f-a6c9-3d2b1a0f9e87";
    v1.Action = "lock";
    v1.DeviceID = -7;
    v1.IssuedAt = 1765700000;
    // These three are set only to show that the first layout leaves them out of the signed bytes.
    v1.PayloadB64 = "ignored";
    v1.Signature = "x";
    v1.KeyID = "y";
    EXPECT_EQ(CanonicalBytes(v1),
              "tavrin-mdm-command-v1\n"
              "0c3f5e2a-7b1d-4e8f-a6c9-3d2b1a0f9e87\n"
              "lock\n"
              "-7\n"
              "1765700000");
  }
}

TEST(CanonicalBytesTest, FieldsGoInByteForByte) {
  Command c;
  c.Version = 2;
  c.CommandUUID = " u\t";
  c.Action = "LOCK\n";
  // Extreme values check plain decimal output, and INT64_MIN keeps its sign. The empty payload
  // still gets its separator LF, so the string ends in LF.
  c.DeviceID = INT64_MIN;
  c.IssuedAt = INT64_MAX;
  c.PayloadB64 = "";
  EXPECT_EQ(CanonicalBytes(c), std::string("tavrin-mdm-command-v2\n u\t\nLOCK\n\n-9223372036854775808\n"
                                           "9223372036854775807\n"));
  // Message is outside the signature, so changing it must leave the bytes identical.
  c.Message = "changes nothing";
  EXPECT_EQ(CanonicalBytes(c), std::string("tavrin-mdm-command-v2\n u\t\nLOCK\n\n-9223372036854775808\n"
                                           "9223372036854775807\n"));
}

TEST(CommandDecodeTest, FullRecordAndRoundTrip) {
  const char* text = R"({"version":2,"payload_b64":"eyJwaW4iOiIxMjM0In0=",
    "command_uuid":"5f1c0b7e-2d4a-4c1e-9a57-0b6d3f2e8c11","action":"managed_lock",
    "device_id":42,"message":"Please return this computer","issued_at":1765700000,
    "signature":"c2ln","key_id":"21fe31dfa154a261","extra":{"ignored":true}})";
  Command c;
  ASSERT_TRUE(json::Unmarshal(text, c));
  Command want = v2Fixture();
  want.Signature = "c2ln";
  want.KeyID = "21fe31dfa154a261";
  EXPECT_EQ(c, want);

  Command back;
  // Decoding ToJson's compact output again must give an equal record, so both functions agree on
  // every key.
  ASSERT_TRUE(json::Unmarshal(json::DumpCompact(ToJson(c)), back));
  EXPECT_EQ(back, c);
}

TEST(CommandDecodeTest, MissingAndNullKeysLeaveZeroValues) {
  Command c;
  // Explicit nulls act like absent keys. ToJson then omits version and payload_b64 but writes
  // every other key with its zero value.
  ASSERT_TRUE(json::Unmarshal(R"({"command_uuid":"u","version":null,"payload_b64":null})", c));
  EXPECT_EQ(c.Version, 0);
  EXPECT_EQ(c.PayloadB64, "");
  EXPECT_EQ(c.CommandUUID, "u");
  EXPECT_EQ(ToJson(c).dump(),
            R"({"command_uuid":"u","action":"","device_id":0,"message":"","issued_at":0,"signature":"","key_id":""})");
}

TEST(CommandDecodeTest, WrongTypesFailTheWholeCommand) {
  // Each case has one wrongly typed or out-of-range value, for example an integer one above
  // INT64_MAX and whole numbers written as 2.0 or 1e0. The list also includes documents that are
  // not objects.
  const char* cases[] = {
      R"({"version":"2"})",
      R"({"version":2.0})",
      R"({"version":1e0})",
      R"({"device_id":"42"})",
      R"({"device_id":9223372036854775808})",
      R"({"issued_at":1.5})",
      R"({"issued_at":true})",
      R"({"signature":["a"]})",
      R"({"key_id":7})",
      R"({"command_uuid":{}})",
      R"([])",
      R"("command")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Command c;
    // A sentinel shows that a failed decode leaves the target unchanged.
    c.CommandUUID = "unchanged";
    EXPECT_FALSE(json::Unmarshal(text, c));
    EXPECT_EQ(c.CommandUUID, "unchanged");
  }
}

}  // namespace
}  // namespace tavrin::command
