// Carrying out signed commands: the order of checks before anything happens,
// the seven actions, and the result journal that lets a command that comes
// back be answered without running it again.
#include <set>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "desktop/bridge.h"
#include "helper/app.h"
#include "helper/params.h"
#include "managedlock/manager.h"
#include "statefile/statefile.h"
#include "wipe/execute.h"

namespace tavrin::helper {

namespace {

// processCommand refuses any name outside these seven before it looks at the signature. As a
// function-local static, the set is built once, on first use.
const std::set<std::string>& acceptedActions() {
  static const std::set<std::string> a = {"wipe_full", "inventory", "managed_lock", "unlock",
                                          "software",  "remote_support", "lock"};
  return a;
}

// The managed_lock and unlock branches share both texts: the first for dry runs, the second for
// success.
constexpr const char* kDryRunLock = "dry_run: lock state was not changed";
constexpr const char* kLockSaved =
    "Managed lock state saved. Session UI activation is reported separately.";

}  // namespace

// With no API client yet, the result fails with "not enrolled" and nothing is sent.
Status App::sendResult(const Context& ctx, const api::ResultRequest& r) {
  if (!client_) return Fail("not enrolled");
  return client_->SendResult(ctx, r);
}

// The result is journalled only when the replay guard already holds this UUID. Refusals raised
// before Record (bad signature, wrong device, stale) are sent but never journalled, so a repeat of
// such a command is checked afresh. A failed send is only logged.
void App::report(const Context& ctx, const command::Command& c, const std::string& status,
                 const std::string& message) {
  api::ResultRequest r;
  r.CommandUUID = c.CommandUUID;
  r.Status = status;
  r.Message = message;
  if (executed_->Seen(c.CommandUUID)) {
    if (!saveResult(false, "", c.CommandUUID, status, message)) {
      logf("could not persist command result for {}", c.CommandUUID);
    }
  }
  Status sent = sendResult(ctx, r);
  if (!sent) logf("failed to report result for {}: {}", c.CommandUUID, sent.error().Message());
}

// The checks run in a fixed order: action name, pinned key, signature, device number, freshness,
// replay guard. Only after the signature passes are the command's own fields, such as DeviceID,
// relied on.
void App::processCommand(const Context& ctx, const command::Command& c) {
  auto rep = [&](const std::string& status, const std::string& message) {
    report(ctx, c, status, message);
  };
  if (!acceptedActions().count(c.Action)) {
    logf("refusing unsupported action {} (uuid={})", Quote(c.Action), c.CommandUUID);
    return rep("error", "unsupported_action");
  }
  if (!verifier_.Configured()) {
    logf("refusing command {}: no command signing key pinned yet", c.CommandUUID);
    return rep("error", "no_pinned_key");
  }
  if (Status v = verifier_.Verify(c); !v) {
    logf("refusing command {}: {}", c.CommandUUID, v.error().Message());
    return rep("error", v.error().Message());
  }
  if (c.DeviceID != state_.DeviceNumericID) return rep("error", "wrong_device");
  if (Status f = command::CheckFreshness(now(), c); !f) {
    logf("refusing stale command {}: {}", c.CommandUUID, f.error().Message());
    return rep("error", f.error().Message());
  }
  // For a UUID that was recorded earlier, a journalled result is resent without running the action
  // again. A recorded UUID with no journalled result means the run stopped after Record but before
  // a result was saved. That case is reported as interrupted, never re-run.
  if (executed_->Seen(c.CommandUUID)) {
    logf("skipping already-executed command {}", c.CommandUUID);
    auto it = results_.find(c.CommandUUID);
    if (it != results_.end()) {
      if (!sendResult(ctx, it->second)) logf("recorded result delivery will retry");
      return;
    }
    return rep("error", "execution_interrupted: inspect the device before issuing another command");
  }
  // Software commands branch off before this function writes the replay record, because
  // processSoftware writes it only when the server approves.
  if (c.Action == "software") return processSoftware(ctx, c);

  SignedParams params;
  // Version 1 wipe_full keeps the default SignedParams, so IncludeAdminAccounts is false.
  // DecodeSignedParams rejects anything but version 2, so a version 1 managed_lock or unlock ends
  // at signed_parameters_required.
  bool needsParams = c.Action == "managed_lock" || c.Action == "unlock" ||
                     (c.Action == "wipe_full" && c.Version == 2);
  if (needsParams) {
    auto p = DecodeSignedParams(c);
    if (!p) return rep("error", "signed_parameters_required");
    params = *p;
  }
  // The replay guard is written before any action runs. If the process dies mid-action, the next
  // delivery takes the interrupted branch above. If this write fails, nothing runs.
  if (Status r = executed_->Record(c.CommandUUID); !r) {
    logf("could not persist replay guard for {}: {}", c.CommandUUID, r.error().Message());
    return rep("error", "replay_guard_write_failed");
  }

  // Runs only for version 2 with a decodable offer outside dry run. Any other case reports an
  // error, yet the UUID is already recorded, so the same command is not retried.
  if (c.Action == "remote_support") {
    auto offer = DecodeOffer(c.PayloadB64);
    if (c.Version == 2 && offer && !opts_.DryRun) {
      Status s = desktop_->Offer(baseURLFromState(), offer->SessionID, offer->SessionToken,
                                 offer->Technician, offer->Mode, offer->ExpiresAt);
      if (!s) return rep("error", s.error().Message());
      return rep("acknowledged",
                 "Support invitation ready; waiting for the person at the device to approve.");
    }
    return rep("error", "support invitation unavailable or dry run");
  }
  if (c.Action == "managed_lock") {
    if (opts_.DryRun) return rep("error", kDryRunLock);
    // Any support session is cleared before the lock is engaged.
    desktop_->ClearSupport();
    if (!managedLock_->Engage(c.CommandUUID, params.PIN, params.Message)) {
      return rep("error", "managed_lock_state_failed");
    }
    return rep("acknowledged", kLockSaved);
  }
  if (c.Action == "unlock") {
    if (opts_.DryRun) return rep("error", kDryRunLock);
    if (!managedLock_->Release(params.LockID)) return rep("error", "managed_lock_state_failed");
    return rep("acknowledged", kLockSaved);
  }
  if (c.Action == "inventory") {
    // Only sets the flag; the snapshot itself goes out with the next check-in.
    forceInventory_ = true;
    return rep("acknowledged",
               "Inventory refresh accepted; a fresh snapshot will follow on the next check-in.");
  }
  if (c.Action == "lock") {
    if (opts_.DryRun) return rep("error", "dry_run: screen was not locked");
    if (!lock_()) return rep("error", "screen_lock_failed");
    return rep("acknowledged", "Screen lock completed.");
  }
  // wipe_full
  runWipe(ctx, c, params, rep);
}

void App::runWipe(const Context& ctx, const command::Command& c, const SignedParams& params,
                  const std::function<void(const std::string&, const std::string&)>& rep) {
  // Admin accounts are included only for a version 2 command that sets the flag. For version 1 the
  // policy always excludes them.
  bool includeAdmins = c.Version == 2 && params.IncludeAdminAccounts;
  wipe::Policy policy{includeAdmins};
  auto targets = wipe::Plan(*enum_, {policy});
  if (!targets) {
    logf("enumerate users failed: {}", targets.error().Message());
    return rep("error", "enumerate_failed");
  }
  // A recovery administrator is created only when admins are included, at least one target exists,
  // and this is not a dry run. Creation comes before any deletion, so a failure here stops the
  // wipe with nothing erased.
  bool creates = includeAdmins && !targets->empty() && !opts_.DryRun;
  if (creates) {
    if (Status made = createRecovery_(ctx, params.RecoveryUsername, params.RecoveryPassword); !made) {
      // The result text is fixed; the cause goes to the log for whoever
      // looks into it (it never carries the password).
      logf("recovery administrator {} not created: {}", params.RecoveryUsername, made.error().Message());
      return rep("error",
                 "recovery_admin_failed: no accounts were erased; check OS account policy and the "
                 "agent installation");
    }
    // If the recovery username is itself among the targets, the wipe is refused rather than
    // handing Execute a list that contains that account.
    for (const auto& t : *targets) {
      if (t.Username == params.RecoveryUsername) {
        return rep("error", "recovery_target_conflict: no accounts were erased");
      }
    }
  }
  std::unique_ptr<wipe::Deleter> deleter;
  // In dry run no deleter is made, so Execute receives a null pointer.
  if (!opts_.DryRun) deleter = newDel_(policy);
  wipe::Result res = wipe::Execute(*targets, deleter.get(), opts_.DryRun, log_, {policy});
  // Any error, any skipped account, an empty target list or a dry run makes the status "error".
  // Example: three targets with one skipped reports "error" even though two were erased.
  bool failed = !res.Errors.empty() || !res.Skipped.empty() || targets->empty() || opts_.DryRun;
  std::string summary = res.Summary();
  std::string message = summary;
  if (creates) message += "; recovery administrator: " + params.RecoveryUsername;
  rep(failed ? "error" : "acknowledged", message);
  logf("command {} complete: {}", c.CommandUUID, summary);
}

// The journal is cleared first. A missing file (ENOENT) leaves it empty and succeeds. Any other
// read, parse or decode failure also leaves it empty, because results_ is replaced only from a
// fully decoded temporary map. A JSON null is rejected explicitly.
Status App::loadResults() {
  results_.clear();
  std::string path = fs::Join(opts_.StateDir, kResultsFile);
  auto text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return Ok();
    return Fail(text.error());
  }
  auto j = json::Parse(*text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Fail("invalid command result journal");
  std::map<std::string, api::ResultRequest> m;
  Status s = json::Decode(*j, m);
  if (!s) return s;
  results_ = std::move(m);
  return Ok();
}

// The in-memory entry is updated first, then the whole journal is rewritten atomically with mode
// 0600. Nothing is ever removed, so the file grows by one entry per new UUID. If a record fails to
// convert to JSON, memory holds the new entry but the file keeps its old contents.
Status App::saveResult(bool restartRequired, const std::string& observedVersion,
                       const std::string& commandUUID, const std::string& status,
                       const std::string& message) {
  api::ResultRequest r;
  r.RestartRequired = restartRequired;
  r.ObservedVersion = observedVersion;
  r.CommandUUID = commandUUID;
  r.Status = status;
  r.Message = message;
  results_[commandUUID] = r;
  json::OJson all = json::OJson::object();
  for (const auto& [uuid, rec] : results_) {  // std::map: ascending UUID order
    auto j = api::ToJson(rec);
    if (!j) return Fail(j.error());
    all[uuid] = *j;
  }
  return statefile::WriteAtomic(fs::Join(opts_.StateDir, kResultsFile),
                                json::Dump(all, {.escapeHTML = true}), 0600);
}

}  // namespace tavrin::helper
