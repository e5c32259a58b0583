/*
 * Converts a command object to a Command record and back, and builds the byte string its signature
 * covers. Decode fills a local copy, so a failure leaves the caller's record untouched.
 * CanonicalBytes picks its layout from Version alone.
 */
#include "command/command.h"

#include <fmt/format.h>

namespace tavrin::command {

Status Decode(const json::Json& j, Command& out) {
  Command c;
  json::Fields f(j, "command");
  f("version", c.Version)("payload_b64", c.PayloadB64)("command_uuid", c.CommandUUID)(
      "action", c.Action)("device_id", c.DeviceID)("message", c.Message)(
      "issued_at", c.IssuedAt)("signature", c.Signature)("key_id", c.KeyID);
  // out is assigned only after every key decoded, so a single bad field leaves the caller's
  // Command as it was.
  if (!f.status()) return f.status();
  out = std::move(c);
  return Ok();
}

json::OJson ToJson(const Command& c) {
  json::OJson j = json::OJson::object();
  // Leaving these two out for a first-layout command keeps the round trip through ToJson and
  // Decode exact.
  if (c.Version != 0) j["version"] = c.Version;
  if (!c.PayloadB64.empty()) j["payload_b64"] = c.PayloadB64;
  j["command_uuid"] = c.CommandUUID;
  j["action"] = c.Action;
  j["device_id"] = c.DeviceID;
  j["message"] = c.Message;
  j["issued_at"] = c.IssuedAt;
  j["signature"] = c.Signature;
  j["key_id"] = c.KeyID;
  return j;
}

std::string CanonicalBytes(const Command& c) {
  // Strings go in exactly as received: the server signed these bytes, and any
  // normalisation here would let two different commands share a signature.
  if (c.Version == 2) {
    // Only version 2 appends the payload. Every other version, including 0 and negative ones,
    // takes the five-line first layout, where the payload is not signed.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kDomainV2, c.CommandUUID, c.Action, c.DeviceID,
                       c.IssuedAt, c.PayloadB64);
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}", kDomainV1, c.CommandUUID, c.Action, c.DeviceID,
                     c.IssuedAt);
}

}  // namespace tavrin::command
