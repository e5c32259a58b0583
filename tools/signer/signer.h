#pragma once
// A command signer for tests and for the local management server. It plays
// the server's side: it holds an Ed25519 private key and signs commands over
// the same canonical bytes the daemon verifies, so no test ever hand-writes a
// signature. It builds those bytes itself (it does not call the daemon's
// CanonicalBytes), so a fault in the daemon's layout shows up as a refusal.
// Test tool only: keys live in plain memory.
//
// API (namespace tavrin::signer):
//   KeyPair::Generate()            new random key pair
//   KeyPair::FromSeed(bytes32)     deterministic key pair from a 32-byte seed
//   KeyPair::FromSeedB64(text)     the same from standard Base64 of the seed
//   kp.PublicKeyB64()              "command_public_key" text (Base64 of 32 bytes)
//   kp.KeyID()                     its identifier (16 lowercase hex digits)
//   kp.SeedB64()                   the private seed, to save a test key
//   kp.SignBytes(msg)              raw 64-byte Ed25519 signature (RFC 8032)
//   CanonicalBytes(cmd, layout)    the bytes signed under layout V1 or V2
//   kp.Sign(cmd)                   sets cmd.Signature (Base64) and cmd.KeyID,
//                                  layout chosen by cmd.Version (2 -> V2, else V1)
//   kp.Sign(cmd, layout)           the same with the layout forced, for tests
//                                  that present one layout as the other
//   kp.Signed(cmd[, layout])       a signed copy
//
// Typical use:
//   auto kp = signer::KeyPair::Generate().value();
//   auto verifier = command::NewVerifier(kp.PublicKeyB64()).value();
//   command::Command c{.Version = 2, .PayloadB64 = ..., .CommandUUID = "u1",
//                      .Action = "managed_lock", .DeviceID = 7, .IssuedAt = now};
//   kp.Sign(c).value();           // c now verifies

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "command/command.h"

namespace tavrin::signer {

enum class Layout {
  V1,  // "tavrin-mdm-command-v1" LF uuid LF action LF device_id LF issued_at
  V2,  // "tavrin-mdm-command-v2" LF uuid LF action LF device_id LF issued_at LF payload_b64
};

// The layout the daemon uses for a command of this version.
Layout LayoutFor(const command::Command& c);

// The exact bytes signed under the given layout (no final LF).
std::string CanonicalBytes(const command::Command& c, Layout layout);

class KeyPair {
 public:
  [[nodiscard]] static Result<KeyPair> Generate();
  [[nodiscard]] static Result<KeyPair> FromSeed(const Bytes& seed);
  [[nodiscard]] static Result<KeyPair> FromSeedB64(std::string_view seedB64);

  const Bytes& PublicKey() const { return pub_; }
  std::string PublicKeyB64() const { return Base64Std(pub_); }
  const std::string& KeyID() const { return keyID_; }
  std::string SeedB64() const { return Base64Std(seed_); }

  [[nodiscard]] Result<Bytes> SignBytes(std::string_view message) const;

  [[nodiscard]] Status Sign(command::Command& c) const { return Sign(c, LayoutFor(c)); }
  [[nodiscard]] Status Sign(command::Command& c, Layout layout) const;
  [[nodiscard]] Result<command::Command> Signed(command::Command c) const {
    const Layout layout = LayoutFor(c);
    return Signed(std::move(c), layout);
  }
  [[nodiscard]] Result<command::Command> Signed(command::Command c, Layout layout) const;

 private:
  Bytes seed_;
  Bytes pub_;
  std::string keyID_;
};

}  // namespace tavrin::signer
