/*
 * Converts the managed lock's State to and from its stored JSON text, checks PINs against the
 * digit rule, derives the PIN hash and computes the retry wait. ParseState wraps every failure of
 * decodeState in kInvalidState. decodeState parses the text and reads fields through json::Fields,
 * with byte fields read as Base64 via StoredBytes, then checks the locked-record rules.
 * MarshalState writes the keys in the order decodeState reads them.
 */
#include "managedlock/state.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"

namespace tavrin::managedlock {
namespace {

std::string formatUTC(Time t) { return FormatRFC3339Nano(t); }

std::string formatLocal(Time t) {
  // The zero time is written in UTC form, without a local offset, so it reads back as exactly
  // zero.
  if (IsZero(t)) return FormatRFC3339Nano(t);
  return FormatRFC3339NanoOffset(t, LocalOffsetSeconds(t));
}

Status decodeBytes(const json::Json& j, Bytes& out) {
  std::string text;
  if (Status st = json::Decode(j, text); !st) return st;
  out = TAVRIN_TRY(DecodeBase64Std(text));
  return Ok();
}

// Field-by-field reading with the record's own byte fields.
struct StoredBytes {
  // Points at the State field to fill, so json::Fields reaches the Decode overload below and reads
  // Base64 text instead of a plain string.
  Bytes* out;
};
Status Decode(const json::Json& j, StoredBytes& b) { return decodeBytes(j, *b.out); }

Status decodeState(std::string_view text, State& s) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("not a JSON object");
  // Absent optional keys are accepted and keep their defaults (an unlocked record with only these
  // two keys parses), so the two required ones are checked here.
  if (!j->contains("locked")) return Fail("missing locked");
  if (!j->contains("changed_at")) return Fail("missing changed_at");
  StoredBytes salt{&s.Salt}, hash{&s.Hash};
  json::Fields f(*j, "managed lock");
  f("locked", s.Locked)("command_uuid", s.CommandUUID)("message", s.Message)(
      "changed_at", s.ChangedAt)("salt", salt)("hash", hash)("failures", s.Failures)("retry_after",
                                                                                     s.RetryAfter);
  if (Status st = f.status(); !st) return st;
  if (s.Locked) {
    if (s.Salt.size() != kSaltSize) return Fail("salt is not 32 bytes");
    if (s.Hash.size() != kHashSize) return Fail("hash is not 32 bytes");
    if (s.CommandUUID.empty()) return Fail("locked without a lock id");
  }
  // The daemon never writes a negative count; one that appears was edited by
  // hand and is as untrustworthy as any other damage.
  if (s.Failures < 0) return Fail("negative failure count");
  return Ok();
}

}  // namespace

std::string MarshalState(const State& s) {
  json::OJson j = json::OJson::object();
  j["locked"] = s.Locked;
  j["command_uuid"] = s.CommandUUID;
  if (!s.Message.empty()) j["message"] = s.Message;
  j["changed_at"] = formatUTC(s.ChangedAt);
  if (!s.Salt.empty()) j["salt"] = Base64Std(s.Salt);
  if (!s.Hash.empty()) j["hash"] = Base64Std(s.Hash);
  if (s.Failures != 0) j["failures"] = s.Failures;
  j["retry_after"] = formatLocal(s.RetryAfter);
  return json::DumpCompact(j);
}

Result<State> ParseState(std::string_view text) {
  State s;
  Status st = decodeState(text, s);
  if (!st) return Fail(st.error().Wrap(kInvalidState));
  return s;
}

bool ValidPIN(std::string_view pin) {
  static const RE2 rule("^[0-9]{6,12}$");
  return RE2::FullMatch(re2::StringPiece(pin.data(), pin.size()), rule);
}

Result<Bytes> DerivePIN(std::string_view pin, const Bytes& salt) {
  return crypto::Pbkdf2Sha256(pin, salt, kPINIterations, kHashSize);
}

std::chrono::seconds Backoff(int64_t failures) {
  // Clamping the exponent to 0..9 keeps the shift in range for any count, negative or huge: 3
  // failures give 8 s, and 9 give 512, capped to 300.
  int64_t exp = std::clamp<int64_t>(failures, 0, 9);
  return std::chrono::seconds(std::min<int64_t>(int64_t(1) << exp, 300));
}

}  // namespace tavrin::managedlock
