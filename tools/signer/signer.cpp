/*
 * Signs commands with Ed25519 through OpenSSL. A KeyPair keeps the 32-byte seed, the derived
 * public key and a key ID. Signing turns a command into newline-joined canonical bytes whose
 * layout follows the command version, then stores the base64 signature and the key ID back in the
 * command.
 */
#include "tools/signer/signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "base/crypto.h"

namespace tavrin::signer {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The key is rebuilt from the seed on each call; on failure the OpenSSL error queue is cleared so
// no stale error reaches later calls.
Result<PkeyPtr> privateKey(const Bytes& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) {
    ERR_clear_error();
    return Fail("signer: cannot load Ed25519 private key");
  }
  return key;
}

}  // namespace

// Version 2 gives V2; every other value, including 0 or 3, gives V1.
Layout LayoutFor(const command::Command& c) { return c.Version == 2 ? Layout::V2 : Layout::V1; }

// UUID "u", action "lock", device 7, issued 100 in V1 give
// "tavrin-mdm-command-v1\nu\nlock\n7\n100" with no trailing newline; V2 adds "\n" and PayloadB64.
std::string CanonicalBytes(const command::Command& c, Layout layout) {
  std::string out = layout == Layout::V2 ? "tavrin-mdm-command-v2" : "tavrin-mdm-command-v1";
  out += '\n';
  out += c.CommandUUID;
  out += '\n';
  out += c.Action;
  out += '\n';
  out += std::to_string(c.DeviceID);
  out += '\n';
  out += std::to_string(c.IssuedAt);
  if (layout == Layout::V2) {
    out += '\n';
    out += c.PayloadB64;
  }
  return out;
}

Result<KeyPair> KeyPair::Generate() {
  auto seed = TAVRIN_TRY(crypto::RandomBytes(32));
  return FromSeed(seed);
}

Result<KeyPair> KeyPair::FromSeedB64(std::string_view seedB64) {
  auto seed = DecodeBase64Std(seedB64);
  if (!seed) return Fail(seed.error().Prefix("signer: seed"));
  return FromSeed(*seed);
}

Result<KeyPair> KeyPair::FromSeed(const Bytes& seed) {
  // Checked here so every constructor path rejects, for example, a 16-byte seed.
  if (seed.size() != 32) return Fail(fmt::format("signer: seed must be 32 bytes, got {}", seed.size()));
  auto key = TAVRIN_TRY(privateKey(seed));
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    ERR_clear_error();
    return Fail("signer: cannot derive Ed25519 public key");
  }
  KeyPair kp;
  kp.seed_ = seed;
  kp.pub_ = std::move(pub);
  crypto::Digest d = crypto::Sha256(
      std::string_view(reinterpret_cast<const char*>(kp.pub_.data()), kp.pub_.size()));
  // The key ID is HexLower of the first 8 bytes of the SHA-256 digest of the public key.
  kp.keyID_ = HexLower(d.data(), 8);
  return kp;
}

Result<Bytes> KeyPair::SignBytes(std::string_view message) const {
  auto key = TAVRIN_TRY(privateKey(seed_));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // No digest is given because Ed25519 hashes internally and is signed in one EVP_DigestSign call
  // rather than update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return Fail("signer: cannot start Ed25519 signing");
  }
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    ERR_clear_error();
    return Fail("signer: Ed25519 signing failed");
  }
  return sig;
}

Status KeyPair::Sign(command::Command& c, Layout layout) const {
  auto sig = TAVRIN_TRY(SignBytes(CanonicalBytes(c, layout)));
  // Signature and KeyID are written only after signing succeeded.
  c.Signature = Base64Std(sig);
  c.KeyID = keyID_;
  return Ok();
}

// c is taken by value, so the caller's command is left unchanged.
Result<command::Command> KeyPair::Signed(command::Command c, Layout layout) const {
  if (Status s = Sign(c, layout); !s) return Fail(s.error());
  return c;
}

}  // namespace tavrin::signer
