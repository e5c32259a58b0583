#pragma once
// Ed25519 verification of signed commands against the one pinned workspace
// key, and the freshness window of a command's issue time.
//
// Every refusal is an Error whose message is exactly one short machine code
// (the k* constants below); the dispatcher reports that text to the server.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "command/command.h"

namespace tavrin::command {

inline constexpr std::string_view kInvalidSignature = "invalid_signature";
inline constexpr std::string_view kCommandKeyNotConfigured = "command_key_not_configured";
inline constexpr std::string_view kSignatureRequired = "signature_required";
inline constexpr std::string_view kKeyIDMismatch = "key_id_mismatch";
inline constexpr std::string_view kCommandStale = "command_stale";
inline constexpr std::string_view kCommandFutureSkew = "command_future_skew";

// NewVerifier's only error text.
inline constexpr std::string_view kKeyNotConfiguredText = "command public key not configured";
// The build placeholder that means "no key set".
inline constexpr std::string_view kKeyPlaceholder = "REPLACE_WITH_ERP_COMMAND_PUBLIC_KEY";

inline constexpr size_t kMaxPayloadB64 = 16384;
inline constexpr int64_t kMaxAgeSeconds = 14 * 24 * 3600;  // 1,209,600
inline constexpr int64_t kMaxSkewSeconds = 24 * 3600;      // 86,400

// SHA-256 of the raw key bytes; the first 8 bytes as 16 lowercase hex digits.
std::string KeyIDFor(const Bytes& key);

// Holds one Ed25519 public key (or none). Immutable after creation, so one
// verifier may be shared by any number of threads; replacing the pinned key
// means replacing the whole object.
class Verifier {
 public:
  // A verifier that holds no key: every command with a valid shape is refused
  // with "command_key_not_configured".
  Verifier() = default;

  bool Configured() const { return !pub_.empty(); }
  // The key identifier; empty when no key is held.
  const std::string& KeyID() const { return keyID_; }
  // The 32 raw key bytes; empty when no key is held.
  const Bytes& PublicKey() const { return pub_; }

  // Checks, in order, the first failure winning:
  //  1. version 0, 1 or 2; payload_b64 at most 16,384 bytes; payload_b64 empty
  //     unless version 2 ........................... "invalid_signature"
  //  2. a key is held ............................. "command_key_not_configured"
  //  3. trimmed signature non-empty ............... "signature_required"
  //  4. trimmed key_id equals KeyID(), ignoring letter case
  //                                                 "key_id_mismatch"
  //  5. trimmed signature is strict standard Base64 of 64 bytes
  //                                                 "invalid_signature"
  //  6. plain Ed25519 (RFC 8032) over CanonicalBytes "invalid_signature"
  [[nodiscard]] Status Verify(const Command& c) const;

  // Plain Ed25519 (RFC 8032: no context, no pre-hash) of sig over message;
  // Verify's last step. False without a key or for a signature that is not
  // exactly 64 bytes; non-canonical encodings (S >= L) are refused.
  [[nodiscard]] bool VerifyRaw(std::string_view message, const Bytes& sig) const;

 private:
  friend Result<Verifier> NewVerifier(std::string_view keyText);
  friend Status Verify(const Verifier* v, const Command& c);

  Bytes pub_;
  std::string keyID_;
  // The parsed OpenSSL key, made once so a verification does no key decoding;
  // shared between copies (OpenSSL keys are safe to use from many threads for
  // verification).
  std::shared_ptr<void> pkey_;
};

// Builds a verifier from Base64 key text (white space around it is ignored).
// Empty text, the build placeholder, text that is not strict standard Base64
// or that does not give exactly 32 bytes: "command public key not configured";
// the caller then goes on with an empty Verifier().
[[nodiscard]] Result<Verifier> NewVerifier(std::string_view keyText);

// Verify with a possibly absent verifier (nullptr): the shape checks still
// come first, then "command_key_not_configured".
[[nodiscard]] Status Verify(const Verifier* v, const Command& c);

// Age = now - issued_at. Older than 14 days: "command_stale"; more than 24
// hours in the future: "command_future_skew". Exactly 14 days old or exactly
// 24 hours ahead is accepted. Safe for any issued_at, however large.
[[nodiscard]] Status CheckFreshness(Time now, const Command& c);

}  // namespace tavrin::command
