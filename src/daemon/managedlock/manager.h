#pragma once
// The managed lock: a PIN-protected lock of the computer engaged and released
// by signed commands, or released by the right PIN typed on the lock screen.
// Manager keeps the record in managed-lock.json (root-only, 0600), publishes
// its read-out in agent-lock.json (0644, for the desktop app) and serves the
// loopback bridge through which the lock screen submits a PIN ("/unlock") and
// reports that it is showing ("/presence").
//
// One mutex, mu, is held for each whole public operation, the key derivation
// and the file writes included: PIN attempts are strictly serialised, so two
// attempts can never both pass the wait, and a presence report waits for at
// most one derivation. The PIN is never stored, logged or echoed.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/loopback/server.h"
#include "base/timefmt.h"
#include "managedlock/state.h"

namespace tavrin::managedlock {

// How long a presence report keeps the lock screen counted as showing.
inline constexpr std::chrono::seconds kPresenceWindow{15};

// The read-out published in agent-lock.json.
struct Snapshot {
  bool Locked = false;
  std::string CommandUUID;
  std::string Message;
  Time ChangedAt = kZeroTime;
  bool UIActive = false;
  std::string URL;
  std::string Session;

  bool operator==(const Snapshot&) const = default;
};

// Compact JSON with the keys locked, command_uuid, message (left out when
// empty), changed_at (UTC), ui_active, url and session (left out when empty).
std::string MarshalSnapshot(const Snapshot& s);

struct Options {
  // The manager's clock; the system clock when empty.
  std::function<Time()> now;
  // The PIN hash; DerivePIN when empty. Tests count or speed up derivations.
  std::function<Result<Bytes>(std::string_view pin, const Bytes& salt)> derive;
  // Terse lines from the loopback server (never a PIN); silent when empty.
  log::LineFunc log;
};

class Manager {
 public:
  // Loads <stateDir>/managed-lock.json. A missing file gives the unlocked
  // state; another read error is returned as is; a damaged record fails with
  // "invalid managed lock state; administrator recovery required", so that a
  // damaged lock never silently opens the computer. publicPath is where the
  // snapshot is published; empty publishes nothing.
  [[nodiscard]] static Result<std::unique_ptr<Manager>> Open(const std::string& stateDir,
                                                             const std::string& publicPath,
                                                             Options opts = {});
  ~Manager();  // stops the bridge first
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Engages (or re-engages with a new PIN and id, clearing the failure count)
  // the lock. "invalid managed lock parameters" for an empty id, a PIN that is
  // not 6 to 12 digits, or a message over 2000 bytes.
  [[nodiscard]] Status Engage(const std::string& commandUUID, const std::string& pin,
                              const std::string& message);
  // Releases the lock with this id; any non-empty id while unlocked.
  // "lock has changed; refresh the device" otherwise.
  [[nodiscard]] Status Release(const std::string& lockID);
  // One attempt from the lock screen; success means the computer is unlocked
  // (also when it was not locked). During the wait after a wrong attempt:
  // "wait before trying again", with nothing derived or written. A wrong or
  // malformed PIN: "incorrect PIN; wait before trying again", the count and
  // the wait advanced and saved.
  [[nodiscard]] Status TryPIN(const std::string& pin);

  // The current read-out (ui_active judged by the manager's clock).
  managedlock::Snapshot Snapshot() const;
  // Publishes the read-out again.
  [[nodiscard]] Status Refresh();

  // Opens the loopback bridge on 127.0.0.1, publishes its URL and session
  // token, and serves "/unlock" and "/presence" until ctx ends. Returns at
  // once; an error means nothing is served.
  [[nodiscard]] Status Listen(const Context& ctx);

  // The record as held in memory (tests, diagnostics).
  State CurrentState() const;

 private:
  Manager() = default;

  Status save(State next);                       // mu held
  Status publish();                              // mu held
  managedlock::Snapshot snapshotLocked() const;  // mu held
  Time clock() const { return now ? now() : Now(); }
  Result<Bytes> deriveHash(std::string_view pin, const Bytes& salt) const {
    return derive ? derive(pin, salt) : DerivePIN(pin, salt);
  }
  loopback::Reply handleUnlock(const loopback::Request& req);
  loopback::Reply handlePresence(const loopback::Request& req);

  mutable std::mutex mu;
  State state;
  std::string path;
  std::string publicPath;
  std::string url;
  std::string session;
  Time lastPresence = kZeroTime;
  std::function<Time()> now;
  std::function<Result<Bytes>(std::string_view, const Bytes&)> derive;
  log::LineFunc logLine;
  // Set once by Listen; closed before anything else is torn down, because
  // its handlers use this object.
  std::unique_ptr<loopback::Server> server;
};

// Asks launchd to start the desktop app's user agent ("co.velmaro.agent.ui")
// in the session of the user at the screen: the owner of /dev/console, who
// must have a UID above 500 ("no interactive session" otherwise; root owns the
// console at the login window). Runs launchctl kickstart with a 5-second limit;
// its failure is returned.
[[nodiscard]] Status EnsureUI(const Context& ctx);

}  // namespace tavrin::managedlock
