/*
 * Implements the Manager. Open loads the root-only record; Engage, Release and TryPIN each build a
 * new State and pass it to save, which writes the record atomically, only then replaces the
 * in-memory state, and publishes the snapshot. Every public method holds mu for its whole run,
 * derivation and file writes included, and the private helpers assume it is held. Wrong PINs raise
 * the failure count and set RetryAfter from Backoff; both live in the record, so they survive a
 * restart.
 */
#include "managedlock/manager.h"

#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "statefile/statefile.h"

namespace tavrin::managedlock {

namespace {
// A record is a few hundred bytes; anything far larger is damage.
constexpr size_t kMaxStateFile = 64 * 1024;
}  // namespace

// Optional keys are left out when empty, so a manager that is not listening publishes no url or
// session.
std::string MarshalSnapshot(const Snapshot& s) {
  json::OJson j = json::OJson::object();
  j["locked"] = s.Locked;
  j["command_uuid"] = s.CommandUUID;
  if (!s.Message.empty()) j["message"] = s.Message;
  j["changed_at"] = FormatRFC3339Nano(s.ChangedAt);
  j["ui_active"] = s.UIActive;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Session.empty()) j["session"] = s.Session;
  return json::DumpCompact(j);
}

Result<std::unique_ptr<Manager>> Manager::Open(const std::string& stateDir,
                                               const std::string& publicPath, Options opts) {
  std::unique_ptr<Manager> m(new Manager());
  m->path = fs::Join(stateDir, kStateFileName);
  m->publicPath = publicPath;
  m->now = std::move(opts.now);
  m->derive = std::move(opts.derive);
  m->logLine = std::move(opts.log);
  // Reading one byte over the limit lets a too-large file be told apart from one exactly at the
  // limit.
  auto text = fs::ReadFile(m->path, kMaxStateFile + 1);
  if (!text) {
    // A missing record means never engaged: the default unlocked State is kept and nothing is
    // written.
    if (text.error().Errno() == ENOENT) return m;
    return Fail(text.error());
  }
  if (text->size() > kMaxStateFile) return Fail(Error("state file too large").Wrap(kInvalidState));
  // A record that ParseState refuses stops Open instead of falling back to unlocked.
  m->state = TAVRIN_TRY(ParseState(*text));
  return m;
}

Manager::~Manager() {
  // Closing here, before members are destroyed, stops handlers that capture this.
  if (server) server->Close();
}

Status Manager::Engage(const std::string& commandUUID, const std::string& pin,
                       const std::string& message) {
  std::lock_guard lk(mu);
  // Checked before the salt and the derivation, so bad parameters cost nothing and write nothing.
  if (commandUUID.empty() || !ValidPIN(pin) || message.size() > kMaxMessageBytes) {
    return Fail("invalid managed lock parameters");
  }
  Bytes salt = TAVRIN_TRY(crypto::RandomBytes(kSaltSize));
  Bytes hash = TAVRIN_TRY(deriveHash(pin, salt));
  // The lock screen has to report again for this lock.
  lastPresence = kZeroTime;
  // A fresh State has zero Failures and a zero RetryAfter, which is how a second Engage resets the
  // count and the wait.
  State next;
  next.Locked = true;
  next.CommandUUID = commandUUID;
  next.Message = message;
  next.ChangedAt = clock();
  next.Salt = std::move(salt);
  next.Hash = std::move(hash);
  return save(std::move(next));
}

Status Manager::Release(const std::string& lockID) {
  std::lock_guard lk(mu);
  // Unlocked accepts any non-empty id; locked requires exactly the current id.
  if (lockID.empty() || (state.Locked && lockID != state.CommandUUID)) {
    return Fail("lock has changed; refresh the device");
  }
  // Only the id and the time are carried over; salt, hash, count and wait are dropped.
  State next;
  next.CommandUUID = lockID;
  next.ChangedAt = clock();
  return save(std::move(next));
}

Status Manager::TryPIN(const std::string& pin) {
  std::lock_guard lk(mu);
  // Unlocked: success with no derivation and no write.
  if (!state.Locked) return Ok();
  Time t = clock();
  // Strict comparison: an attempt made exactly at RetryAfter is allowed.
  if (t < state.RetryAfter) return Fail("wait before trying again");
  // Derived for every attempt that gets this far, before the PIN's form is
  // judged, so a malformed PIN costs the same as a wrong one.
  Bytes got = TAVRIN_TRY(deriveHash(pin, state.Salt));
  bool match = crypto::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
      std::string_view(reinterpret_cast<const char*>(state.Hash.data()), state.Hash.size()));
  // All three must hold: a malformed PIN fails even when the derived bytes match, and a hash of
  // the wrong length never opens.
  if (ValidPIN(pin) && match && got.size() == kHashSize) {
    State next;
    next.CommandUUID = state.CommandUUID;
    next.ChangedAt = t;
    return save(std::move(next));
  }
  State next = state;
  // Saturates at the maximum instead of overflowing.
  if (next.Failures < std::numeric_limits<int64_t>::max()) next.Failures++;
  next.RetryAfter = t + Backoff(next.Failures);
  // If the write fails, save has not replaced state, so the count and wait are not advanced in
  // memory either.
  if (Status st = save(std::move(next)); !st) return st;
  return Fail("incorrect PIN; wait before trying again");
}

Snapshot Manager::Snapshot() const {
  std::lock_guard lk(mu);
  return snapshotLocked();
}

Status Manager::Refresh() {
  std::lock_guard lk(mu);
  return publish();
}

State Manager::CurrentState() const {
  std::lock_guard lk(mu);
  return state;
}

managedlock::Snapshot Manager::snapshotLocked() const {
  managedlock::Snapshot s;
  s.Locked = state.Locked;
  s.CommandUUID = state.CommandUUID;
  s.Message = state.Message;
  s.ChangedAt = state.ChangedAt;
  // With the 15-second window, a report 15 s - 1 ns ago counts and one exactly 15 s ago does not;
  // a zero lastPresence, as left by Engage, never counts.
  s.UIActive = state.Locked && !IsZero(lastPresence) && clock() - lastPresence < kPresenceWindow;
  s.URL = url;
  s.Session = session;
  return s;
}

Status Manager::save(State next) {
  // Writing before assigning keeps memory equal to the file when the write fails.
  if (Status st = statefile::WriteAtomic(path, MarshalState(next), 0600); !st) return st;
  state = std::move(next);
  // The new state is in force even when publishing fails; the caller hears of
  // the failure.
  return publish();
}

Status Manager::publish() {
  // An empty publicPath turns every publication into a no-op.
  if (publicPath.empty()) return Ok();
  return statefile::WriteAtomic(publicPath, MarshalSnapshot(snapshotLocked()), 0644);
}

}  // namespace tavrin::managedlock
