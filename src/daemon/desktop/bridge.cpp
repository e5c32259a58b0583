/*
 * Holds the current support invitation and restart notice for the desktop app and republishes them
 * after changes. New reads any saved notice back. Offer, NoteRestart, ReconcileUptime,
 * ClearSupport and clearIfCurrent each take mu, change state_ and then publish it. The token and
 * the trimmed base URL are kept in credential_ and base_ beside state_, never inside it, so
 * neither publish nor Current can expose them. offerLive, clear and publish expect the caller to
 * hold mu already.
 */
#include "desktop/bridge.h"

#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "base/fs.h"
#include "statefile/statefile.h"

namespace tavrin::desktop {
namespace {

// restart-notice.json holds one short record; anything larger is not ours.
constexpr size_t kNoticeFileLimit = 64 * 1024;

// Only the hyphenated 8-4-4-4-12 hex form passes, in either letter case. Braces, missing hyphens
// or a trailing line feed make it fail. The pattern is compiled once and reused.
bool validSessionID(const std::string& id) {
  static const RE2 kUUID(
      "^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  return RE2::FullMatch(id, kUUID);
}

}  // namespace

Result<std::unique_ptr<Bridge>> Bridge::New(const std::string& stateDir,
                                            const std::string& publicPath, Hooks hooks) {
  std::unique_ptr<Bridge> b(new Bridge());
  b->noticePath_ = fs::Join(stateDir, std::string(kRestartNoticeFile));
  b->publicPath_ = publicPath;
  b->now_ = hooks.now ? std::move(hooks.now) : std::function<Time()>(Now);
  b->client_ = hooks.upstream ? std::move(hooks.upstream) : Upstream(api::Perform);

  // Reads one byte past the limit, so an oversized file shows up as longer than kNoticeFileLimit
  // rather than as a cut-off prefix.
  auto text = fs::ReadFile(b->noticePath_, kNoticeFileLimit + 1);
  if (!text) {
    // No file simply means no restart is pending. Any other read error, such as EISDIR for a
    // directory, stops construction.
    if (text.error().Errno() == ENOENT) return b;
    return Fail(text.error());
  }
  Notice n;
  if (text->size() > kNoticeFileLimit || !json::Unmarshal(*text, n)) {
    return Fail("invalid restart notice");
  }
  // The notice is only held here; it is not published until a later publish call.
  b->state_.Restart = std::move(n);
  return b;
}

Bridge::~Bridge() { stopServing(); }

// The comparison is strict. An offer with ExpiresAt 1000 is live at 999 and expired at 1000, which
// matches Offer's now < expiresAt rule.
bool Bridge::offerLive(int64_t nowSec) const {
  return state_.Support.has_value() && nowSec < state_.Support->ExpiresAt;
}

// Drops the credential and base URL along with the invitation, so the relay cannot reuse a
// withdrawn session. The restart notice is not touched.
void Bridge::clear() {
  state_.Support.reset();
  accepted_ = false;
  credential_.clear();
  base_.clear();
}

Status Bridge::publish() {
  if (publicPath_.empty()) return Ok();
  return statefile::WriteAtomic(publicPath_, json::DumpCompact(Encode(state_)), 0644);
}

Status Bridge::Offer(const std::string& baseURL, const std::string& sessionID,
                     const std::string& sessionToken, const std::string& technician,
                     const std::string& mode, int64_t expiresAt) {
  const int64_t nowSec = nowUnix();
  // Example with now at 1000: expiresAt 2260 passes, 2261 exceeds kMaxOfferLifetime, and 1000
  // fails the strict now < expiresAt test.
  const bool valid = validSessionID(sessionID) && sessionToken.size() == 64 &&
                     (mode == "view" || mode == "control") && nowSec < expiresAt &&
                     expiresAt - nowSec <= kMaxOfferLifetime;
  if (!valid) return Fail("invalid or expired support invitation");

  std::lock_guard lk(mu);
  if (offerLive(nowSec)) return Fail("another support invitation is open");
  std::string trimmed = baseURL;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  base_ = std::move(trimmed);
  credential_ = sessionToken;
  // The token lives only in credential_; the snapshot gets an empty SessionToken.
  state_.Support = desktop::Offer{
      .SessionID = sessionID, .SessionToken = {}, .Technician = technician, .Mode = mode,
      .ExpiresAt = expiresAt};
  accepted_ = false;
  // The invitation stays held even if publishing fails.
  return publish();
}

bool Bridge::Pending() {
  const int64_t nowSec = nowUnix();
  std::lock_guard lk(mu);
  return state_.Restart.has_value() || offerLive(nowSec);
}

Status Bridge::NoteRestart(const std::string& commandUUID, const std::string& application) {
  std::lock_guard lk(mu);
  Notice n{.ID = commandUUID, .Application = application, .CreatedAt = now_()};
  state_.Restart = n;
  // The notice is saved privately before publishing. If the save fails, the notice stays held in
  // memory but is not published.
  Status w = statefile::WriteAtomic(noticePath_, json::DumpCompact(Encode(n)), 0600);
  if (!w) return w;
  return publish();
}

void Bridge::ReconcileUptime(std::optional<int64_t> uptimeSeconds) {
  if (!uptimeSeconds) return;
  const Time now = now_();
  std::lock_guard lk(mu);
  if (!state_.Restart) return;
  // In nanoseconds with room to spare, so a huge uptime cannot overflow.
  using Wide = __int128;
  // Example with the notice at T and now at T+3600 s: uptime 3595 gives a boot time of T, so the
  // notice is kept. Uptime 3594 gives T+1 s, so the notice is dropped.
  const Wide boot = Wide(now.time_since_epoch().count()) - Wide(*uptimeSeconds) * 1000000000 -
                    Wide(5) * 1000000000;
  if (Wide(state_.Restart->CreatedAt.time_since_epoch().count()) >= boot) return;
  state_.Restart.reset();
  ::unlink(noticePath_.c_str());
  (void)publish();
}

void Bridge::ClearSupport() {
  std::lock_guard lk(mu);
  clear();
  (void)publish();
}

void Bridge::clearIfCurrent(const std::string& sessionID) {
  std::lock_guard lk(mu);
  if (!state_.Support || state_.Support->SessionID != sessionID) return;
  clear();
  (void)publish();
}

desktop::Snapshot Bridge::Current() {
  std::lock_guard lk(mu);
  return state_;
}

}  // namespace tavrin::desktop
