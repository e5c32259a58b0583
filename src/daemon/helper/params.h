#pragma once
// The signed parameter records carried in a command's payload_b64.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "command/command.h"

namespace tavrin::helper {

struct SignedParams {
  std::string RecoveryUsername;   // "recovery_username"
  std::string RecoveryPassword;   // "recovery_password": a credential, never logged
  bool IncludeAdminAccounts = false;  // "include_admin_accounts"
  std::string PIN;                // "pin"
  std::string Message;            // "message"
  std::string LockID;             // "lock_id"
};

// Version 2 and a payload that is standard Base64 of a JSON object of the
// right shape; anything else fails.
[[nodiscard]] Result<SignedParams> DecodeSignedParams(const command::Command& c);

struct SupportOffer {
  std::string SessionID;     // "session_id"
  std::string SessionToken;  // "session_token"
  std::string Technician;    // "technician"
  std::string Mode;          // "mode"
  int64_t ExpiresAt = 0;     // "expires_at": Unix seconds
};

[[nodiscard]] Result<SupportOffer> DecodeOffer(const std::string& payloadB64);

}  // namespace tavrin::helper
