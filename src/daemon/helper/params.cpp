/*
 * Decodes the JSON records carried in a command's payload. Both decoders go through payloadObject,
 * which accepts only standard Base64 that holds a JSON object. They then bind named keys to fields
 * through json::Fields. DecodeSignedParams also insists on a version 2 command.
 */
#include "helper/params.h"

#include "base/encoding.h"
#include "base/json.h"

namespace tavrin::helper {
namespace {

// Each stage (Base64, JSON parse, object check) returns its own error. A payload that parses as an
// array or string fails with "payload is not an object".
Result<json::Json> payloadObject(const std::string& b64) {
  auto raw = DecodeBase64Std(b64);
  if (!raw) return Fail(raw.error());
  auto j = json::Parse(std::string(raw->begin(), raw->end()));
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("payload is not an object");
  return *j;
}

}  // namespace

Result<SignedParams> DecodeSignedParams(const command::Command& c) {
  if (c.Version != 2) return Fail("signed parameters need a version 2 command");
  auto j = payloadObject(c.PayloadB64);
  if (!j) return Fail(j.error());
  SignedParams p;
  // Each chained call pairs a JSON key with the field it fills; status() yields the combined
  // outcome.
  Status s = json::Fields(*j, "CommandParameters")("recovery_username", p.RecoveryUsername)(
                 "recovery_password", p.RecoveryPassword)("include_admin_accounts",
                                                          p.IncludeAdminAccounts)("pin", p.PIN)(
                 "message", p.Message)("lock_id", p.LockID)
                 .status();
  if (!s) return Fail(s.error());
  return p;
}

Result<SupportOffer> DecodeOffer(const std::string& payloadB64) {
  auto j = payloadObject(payloadB64);
  if (!j) return Fail(j.error());
  SupportOffer o;
  Status s = json::Fields(*j, "Offer")("session_id", o.SessionID)("session_token", o.SessionToken)(
                 "technician", o.Technician)("mode", o.Mode)("expires_at", o.ExpiresAt)
                 .status();
  if (!s) return Fail(s.error());
  return o;
}

}  // namespace tavrin::helper
