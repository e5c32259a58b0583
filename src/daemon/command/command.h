#pragma once
// A signed command as the server sends it in a check-in answer, and the exact
// bytes its signature covers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavrin::command {

// Signing domains, shared with the server: the first line of the signed bytes.
inline constexpr std::string_view kDomainV1 = "tavrin-mdm-command-v1";
inline constexpr std::string_view kDomainV2 = "tavrin-mdm-command-v2";

struct Command {
  int64_t Version = 0;      // "version": 0 (absent) or 1 first layout, 2 second
  std::string PayloadB64{};   // "payload_b64": signed parameters (version 2 only)
  std::string CommandUUID{};  // "command_uuid"
  std::string Action{};       // "action"
  int64_t DeviceID = 0;     // "device_id": the server's number of the device
  std::string Message{};      // "message": free text, NOT covered by the signature
  int64_t IssuedAt = 0;     // "issued_at": whole Unix seconds
  std::string Signature{};    // "signature": standard Base64 of 64 bytes
  std::string KeyID{};        // "key_id": identifier of the signing key

  bool operator==(const Command&) const = default;
};

// Reads one command object: unknown keys are ignored, a missing key or null
// leaves the zero value, a value of the wrong JSON type (a fractional number
// for an integer included) fails the whole command.
[[nodiscard]] Status Decode(const json::Json& j, Command& out);

// The command as the server writes it, keys in the order of the record.
// "version" is left out when 0 and "payload_b64" when empty, as for a first
// layout command; every other key is always written.
json::OJson ToJson(const Command& c);

// The exact byte string that is signed. Version 2:
//   "tavrin-mdm-command-v2" LF uuid LF action LF device_id LF issued_at LF payload_b64
// any other version:
//   "tavrin-mdm-command-v1" LF uuid LF action LF device_id LF issued_at
// Numbers in plain decimal, strings byte for byte (never trimmed), no final LF.
std::string CanonicalBytes(const Command& c);

}  // namespace tavrin::command
