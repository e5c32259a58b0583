#include "command/verifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/crypto.h"

namespace tavrin::command {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

tl::unexpected<Error> refuse(std::string_view code) { return Fail(std::string(code)); }

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string KeyIDFor(const Bytes& key) {
  crypto::Digest d = crypto::Sha256(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return HexLower(d.data(), 8);
}

Result<Verifier> NewVerifier(std::string_view keyText) {
  std::string_view text = trimSpace(keyText);
  if (text.empty() || text == kKeyPlaceholder) return Fail(std::string(kKeyNotConfiguredText));
  Result<Bytes> raw = DecodeBase64Std(text);
  if (!raw || raw->size() != 32) return Fail(std::string(kKeyNotConfiguredText));
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
  // OpenSSL accepts any 32 bytes here (the point is decoded when verifying),
  // so a failure can only be an allocation problem; it still means no key.
  if (pkey == nullptr) return Fail(std::string(kKeyNotConfiguredText));
  Verifier v;
  v.pub_ = std::move(*raw);
  v.keyID_ = KeyIDFor(v.pub_);
  v.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return v;
}

Status Verifier::Verify(const Command& c) const { return command::Verify(this, c); }

Status Verify(const Verifier* v, const Command& c) {
  // The shape of the command is judged before any key: a first-layout command
  // carrying a payload would have that payload unsigned, so it is refused even
  // when no key is pinned.
  if (c.Version < 0 || c.Version > 2 || c.PayloadB64.size() > kMaxPayloadB64 ||
      (c.Version != 2 && !c.PayloadB64.empty())) {
    return refuse(kInvalidSignature);
  }
  if (v == nullptr || !v->Configured() || !v->pkey_) return refuse(kCommandKeyNotConfigured);
  std::string_view sigText = trimSpace(c.Signature);
  if (sigText.empty()) return refuse(kSignatureRequired);
  if (!equalFoldASCII(trimSpace(c.KeyID), v->keyID_)) return refuse(kKeyIDMismatch);
  Result<Bytes> sig = DecodeBase64Std(sigText);
  if (!sig || sig->size() != 64) return refuse(kInvalidSignature);

  if (!v->VerifyRaw(CanonicalBytes(c), *sig)) return refuse(kInvalidSignature);
  return Ok();
}

bool Verifier::VerifyRaw(std::string_view message, const Bytes& sig) const {
  if (!pkey_ || sig.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 in OpenSSL is the pure RFC 8032 variant with no context string
  // when neither a digest nor parameters are given.
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr,
                                 static_cast<EVP_PKEY*>(pkey_.get())) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // A refused signature leaves entries on this thread's OpenSSL error queue;
  // a later TLS call on the same thread would otherwise read them as its own.
  if (!ok) ERR_clear_error();
  return ok;
}

Status CheckFreshness(Time now, const Command& c) {
  // 128-bit arithmetic: issued_at comes from the network and may be anything,
  // so it is never converted into a (64-bit nanosecond) time point.
  constexpr __int128 kNano = 1'000'000'000;
  const __int128 age = static_cast<__int128>(now.time_since_epoch().count()) -
                       static_cast<__int128>(c.IssuedAt) * kNano;
  if (age > static_cast<__int128>(kMaxAgeSeconds) * kNano) return refuse(kCommandStale);
  if (age < -static_cast<__int128>(kMaxSkewSeconds) * kNano) return refuse(kCommandFutureSkew);
  return Ok();
}

}  // namespace tavrin::command
