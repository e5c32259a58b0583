// "software" commands: the signed package record runs through the executor
// with the server as its download and approval source. The replay record is
// written at the moment the server approves, so a deployment outside its
// window, or one the server holds back, leaves no trace and comes back later.
#include "base/encoding.h"
#include "base/json.h"
#include "desktop/bridge.h"
#include "helper/app.h"
#include "software/executor.h"
#include "software/macdriver.h"
#include "software/package.h"

namespace tavrin::helper {
namespace {

// Chunks from the API client into the executor's sink.
Status forward(software::Sink& sink, std::string_view chunk) { return sink.Write(chunk); }

// The error with every wrapped cause that its own text does not already
// carry. Result messages keep their fixed texts ("approved package download
// failed"); the log line says what actually went wrong underneath.
std::string withCauses(const Error& e) {
  std::string text = e.Message();
  for (const Error* c = e.Cause(); c != nullptr; c = c->Cause()) {
    if (!c->Message().empty() && text.find(c->Message()) == std::string::npos) {
      text += ": " + c->Message();
    }
  }
  return text;
}

}  // namespace

void App::processSoftware(const Context& cycle, const command::Command& c) {
  api::ResultRequest res;
  res.CommandUUID = c.CommandUUID;
  res.Status = "error";

  software::Package pkg;
  bool decoded = false;
  if (c.Version == 2) {
    auto raw = DecodeBase64Std(c.PayloadB64);
    if (raw) {
      auto j = json::Parse(std::string(raw->begin(), raw->end()));
      decoded = j && j->is_object() && software::Decode(*j, pkg);
    }
  }
  if (!decoded) {
    res.Message = "invalid signed package parameters";
  } else if (Status v = pkg.Validate(opts_.Platform); !v) {
    res.Message = v.error().Message();
  } else if (opts_.DryRun) {
    res.Message = "dry_run: no application changes made";
  } else {
    Context ctx = cycle.WithTimeout(std::chrono::seconds(2700));
    software::Executor ex;
    ex.Driver = softwareDriver_ ? softwareDriver_ : std::make_shared<software::MacDriver>();
    const api::Client* client = client_.get();
    const std::string uuid = c.CommandUUID;
    ex.Download = [client, uuid](const Context& dctx, software::Sink& sink) -> Status {
      if (client == nullptr) return Fail("not enrolled");
      return client->DownloadSoftware(dctx, uuid,
                                      [&sink](std::string_view chunk) { return forward(sink, chunk); });
    };
    ex.Allow = [this, client, uuid](const Context& actx) -> Result<bool> {
      if (client == nullptr) return Fail("not enrolled");
      auto allowed = client->StartSoftware(actx, uuid);
      if (!allowed) return Fail(allowed.error());
      if (!*allowed) return false;
      if (Status r = executed_->Record(uuid); !r) return Fail(r.error());
      return true;
    };
    ex.TempDir = opts_.StateDir;
    auto out = ex.Execute(ctx, pkg);
    if (!out) {
      if (out.error().Is(software::ErrOutsideWindow)) return;
      // The daemon is stopping (its run was cancelled) and the server has not
      // approved the change yet, so nothing on the computer was touched. A
      // failure recorded now would be resent forever and the deployment
      // would never run; left alone, the command comes back at the next
      // check-in and starts afresh. After approval the failure is kept, as
      // the computer may already be changing.
      if (cycle.Done() && !executed_->Seen(c.CommandUUID)) {
        logf("software command {} stopped before approval; it runs again at a later check-in: {}",
             c.CommandUUID, withCauses(out.error()));
        return;
      }
      logf("software command {} failed: {}", c.CommandUUID, withCauses(out.error()));
      res.Message = out.error().Message();
    } else {
      res.Status = "acknowledged";
      res.Message = out->Message;
      res.RestartRequired = out->RestartRequired;
      res.ObservedVersion = out->ObservedVersion;
      forceInventory_ = true;
      if (out->RestartRequired && !desktop_->NoteRestart(c.CommandUUID, pkg.Name)) {
        logf("restart notice could not be saved");
      }
    }
  }

  if (executed_->Seen(c.CommandUUID) || executed_->Record(c.CommandUUID)) {
    if (!saveResult(res.RestartRequired, res.ObservedVersion, res.CommandUUID, res.Status,
                    res.Message)) {
      logf("software result could not be saved");
    }
    if (!sendResult(cycle, res)) logf("software result delivery will retry");
  } else {
    logf("software result replay guard failed");
  }
}

}  // namespace tavrin::helper
