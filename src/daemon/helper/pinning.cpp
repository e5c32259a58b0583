// Which workspace key verifies commands, and when it may change: a build-time
// key wins for the life of the process; otherwise the recorded key; an
// advertised key is pinned only while nothing is recorded (trust on first
// use), and rotation needs a new enrollment file.
#include <algorithm>

#include "helper/app.h"

namespace tavrin::helper {
namespace {

// Strips the six ASCII whitespace characters from both ends. Example: " abc\n" becomes "abc";
// inner spaces stay.
std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Case-insensitive, byte-by-byte comparison used for key IDs. Strings of different lengths are
// never equal.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// A build-time key wins if, after trimming, it is non-empty, is not the placeholder and parses.
// Only then is overrideKey_ set. An unusable override is logged and skipped, and the recorded key
// is tried next. If that key is also unusable or empty, verifier_ is reset to a default Verifier.
void App::initVerifier() {
  // Cleared first, so calling this again after enrollment cannot keep a stale override.
  overrideKey_.clear();
  std::string text = trim(opts_.OverrideKeyB64);
  if (!text.empty() && text != command::kKeyPlaceholder) {
    auto v = command::NewVerifier(text);
    if (v) {
      overrideKey_ = text;
      verifier_ = *v;
      logf("command key: using build-time override hard-pin (key_id={})", verifier_.KeyID());
      return;
    }
    logf("WARNING: build-time override command key is invalid ({}); ignoring it and using the "
         "enrollment-pinned key",
         v.error().Message());
  }
  auto v = command::NewVerifier(state_.CommandPublicKey);
  verifier_ = v ? *v : command::Verifier();
  if (v) {
    logf("command key loaded from enrollment pin (key_id={})", verifier_.KeyID());
  } else if (!trim(state_.CommandPublicKey).empty()) {
    logf("WARNING: pinned command key is invalid ({}) — the helper REFUSES ALL commands",
         v.error().Message());
  } else {
    logf("command key: none pinned yet — the helper REFUSES ALL commands until a key is pinned "
         "at enroll/check-in");
  }
}

// An advertised key is acted on in this order. Nothing advertised: return. A build-time override:
// keep it and only warn on a differing ID. A key already recorded: keep it and warn only when a
// non-empty ID differs. Only with no key recorded is the advertised key checked and pinned.
void App::maybePinKey(const std::string& keyIDIn, const std::string& publicKeyIn,
                      const std::string& source) {
  std::string keyID = trim(keyIDIn);
  std::string publicKey = trim(publicKeyIn);
  if (keyID.empty() && publicKey.empty()) return;
  if (!overrideKey_.empty()) {
    if (!keyID.empty() && !equalFold(keyID, verifier_.KeyID())) {
      logf("WARNING: {} advertises command key_id={} but this build is HARD-PINNED to key_id={} "
           "(ldflags override); ignoring the advertised key",
           source, keyID, verifier_.KeyID());
    }
    return;
  }
  if (!state_.CommandPublicKey.empty()) {
    // Only the key IDs are compared here. A different public key under the same or an empty ID
    // passes silently.
    if (keyID.empty() || equalFold(keyID, state_.CommandKeyID)) return;
    logf("WARNING: {} advertises a DIFFERENT command key_id={} than the pinned key_id={}; NOT "
         "swapping the pinned key (rotation requires re-enrollment). Keeping the pinned key.",
         source, keyID, state_.CommandKeyID);
    return;
  }
  if (publicKey.empty()) {
    logf("WARNING: {} advertised command key_id={} but no command_public_key; not pinning", source,
         keyID);
    return;
  }
  auto v = command::NewVerifier(publicKey);
  if (!v) {
    logf("WARNING: {} advertised an unusable command public key ({}); not pinning", source,
         v.error().Message());
    return;
  }
  // A given ID must match the key's derived fingerprint. With no ID given, the derived one is
  // recorded.
  if (!keyID.empty() && !equalFold(keyID, v->KeyID())) {
    logf("WARNING: {} key_id={} does not match the fingerprint of the advertised public key ({}); "
         "not pinning — confirm the ERP's key_id derivation matches command.KeyIDFor",
         source, keyID, v->KeyID());
    return;
  }
  state_.CommandPublicKey = publicKey;
  state_.CommandKeyID = keyID.empty() ? v->KeyID() : keyID;
  // A failed save still pins the key in memory for this run. The next start finds no recorded key
  // and may pin whatever is advertised then.
  Status saved = config::SaveAgentState(opts_.StateDir, state_);
  if (!saved) {
    logf("WARNING: could not persist pinned command key: {} (using it for this run)",
         saved.error().Message());
  }
  verifier_ = *v;
  logf("command key pinned at {} (key_id={})", source, verifier_.KeyID());
}

}  // namespace tavrin::helper
