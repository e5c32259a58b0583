// Consuming an enrollment file that the import mode queued: claim it by
// renaming, validate it again, enroll, and replace the agent state.
#include <unistd.h>

#include <cstdio>

#include "api/explain.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "enrollment/enrollment.h"
#include "helper/app.h"

namespace tavrin::helper {

// The pending file is claimed by renaming it to the enrolling name. An enrolling file left by an
// earlier interrupted run is processed even when nothing new is pending. On POSIX, the rename
// replaces such a file.
Status App::importPending(const Context& ctx) {
  const std::string pending = fs::Join(opts_.StateDir, kPendingFile);
  const std::string enrolling = fs::Join(opts_.StateDir, kEnrollingFile);
  if (::access(pending.c_str(), F_OK) == 0) {
    if (std::rename(pending.c_str(), enrolling.c_str()) != 0) {
      return Fail(Error::System(errno, "rename " + pending + " " + enrolling));
    }
  }
  // Returns early only when the enrolling file is confirmed absent. Any other access error falls
  // through to Read.
  if (::access(enrolling.c_str(), F_OK) != 0 && errno == ENOENT) return Ok();

  auto read = enrollment::Read(enrolling, opts_.Platform);
  // The hash is taken from the raw bytes before the profile is checked. A file that already
  // produced the current enrollment, with a token present, is simply removed, without contacting
  // the server and even if its profile would not parse.
  std::string digest = crypto::Sha256Hex(read.bytes);
  if (!state_.AgentToken.empty() && state_.EnrollmentHash == digest) {
    if (::unlink(enrolling.c_str()) != 0) return Fail(Error::System(errno, "remove " + enrolling));
    return Ok();
  }
  if (!read.profile) return Fail(read.profile.error());
  const enrollment::Profile& p = *read.profile;

  writeStatus("connecting", "Connecting to your workspace…", 0);
  // An existing device ID is kept across re-enrollment; a new one is generated only when none is
  // stored.
  std::string deviceID = state_.DeviceID;
  if (deviceID.empty()) {
    auto id = config::GenerateDeviceID();
    if (!id) return Fail(id.error());
    deviceID = *id;
  }
  std::string host = hostname();
  auto client = std::make_unique<api::Client>(p.BaseURL);
  api::EnrollRequest req;
  req.EnrollmentToken = p.Token;
  req.Platform = p.Platform;
  req.DeviceID = deviceID;
  req.Hostname = host;
  req.OSName = p.Platform;
  auto resp = client->Enroll(ctx, req);
  if (!resp) {
    std::string d = api::Describe(resp.error());
    logf("enrollment with {} failed: {}", p.BaseURL, d);
    return Fail(resp.error().Wrap(d));
  }
  const api::EnrollResponse& r = *resp;
  // Success requires ok, the "helper" role, a non-empty token and the file's device number. A
  // device mismatch gets its own message naming both numbers.
  if (!(r.OK && r.Role == "helper" && !r.AgentToken.empty() && r.Device.ID == p.DeviceID)) {
    logf("enrollment with {} returned an unexpected answer: ok={} role={} token={} device={} "
         "(file says {})",
         p.BaseURL, r.OK, Quote(r.Role), !r.AgentToken.empty(), r.Device.ID, p.DeviceID);
    if (r.Device.ID != p.DeviceID) {
      return Fail(fmt::format("Tavrin enrolled this computer as device #{}, but the file is for "
                              "device #{}. Download a new file for this device.",
                              r.Device.ID, p.DeviceID));
    }
    return Fail("Tavrin returned an invalid enrollment. Download a new file.");
  }
  // When the file carries a key, the server must advertise that same key and key ID.
  if (!p.PublicKey.empty() && (r.CommandPublicKey != p.PublicKey || r.KeyID != p.KeyID)) {
    return Fail("The workspace signing key changed. Download a fresh enrollment file.");
  }
  if (!overrideKey_.empty() && r.CommandPublicKey != overrideKey_) {
    return Fail("The workspace does not match this agent\u2019s pinned signing key.");
  }
  // An empty server key is accepted here, and pinning is left to check-in. A non-empty key must
  // parse, and its derived ID must equal the reported KeyID.
  if (!r.CommandPublicKey.empty()) {
    auto v = command::NewVerifier(r.CommandPublicKey);
    if (!v || v->KeyID() != r.KeyID) return Fail("Tavrin returned an invalid signing key.");
  }

  // The new state is built from scratch, so any earlier state field not set below is dropped. It
  // is saved before state_, client_ and the verifier change, so a failed save leaves the old setup
  // and the enrolling file in place for another try.
  config::AgentState ns;
  ns.EnrollmentHash = digest;
  ns.CommandPublicKey = r.CommandPublicKey;
  ns.CommandKeyID = r.KeyID;
  ns.DeviceID = deviceID;
  ns.DeviceNumericID = r.Device.ID;
  ns.AgentToken = r.AgentToken;
  ns.Platform = p.Platform;
  ns.BaseURL = p.BaseURL;
  ns.Workspace = p.Workspace;
  ns.DeviceName = p.DeviceName;
  ns.Hostname = host;
  ns.CheckinURL = p.BaseURL + "/api/v1/mdm/agent/checkin";
  ns.ResultURL = p.BaseURL + "/api/v1/mdm/agent/result";
  ns.NextCheckinSeconds = 60;
  Status saved = config::SaveAgentState(opts_.StateDir, ns);
  if (!saved) return saved;
  state_ = ns;
  client->SetAgentToken(state_.AgentToken);
  client_ = std::move(client);
  // Must run after state_ is replaced, so the verifier loads the newly pinned key.
  initVerifier();
  // Removal comes last. If it fails after a successful save, the next call finds a matching hash
  // and a token, and deletes the file then.
  if (::unlink(enrolling.c_str()) != 0) return Fail(Error::System(errno, "remove " + enrolling));
  logf("enrolled: device numeric id={}", state_.DeviceNumericID);
  return Ok();
}

}  // namespace tavrin::helper
