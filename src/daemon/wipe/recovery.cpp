/*
 * Prepares and verifies the recovery administrator. It checks the credentials, then lists the
 * existing accounts to refuse a taken name and pick the UID. Next it runs the desktop app with the
 * request as JSON on its standard input. A second listing must then show the account with that UID
 * as a non-system administrator. Only CreateRecoveryAdmin runs processes; the other functions are
 * pure.
 */
#include "wipe/recovery.h"

#include <algorithm>
#include <limits>

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/json.h"
#include "wipe/enumerator.h"
#include "wipe/protect.h"
#include "wipe/text.h"

namespace tavrin::wipe {

namespace {

constexpr const char* kInvalid = "invalid recovery administrator credentials";

}  // namespace

Status ValidateRecovery(std::string_view name, std::string_view password) {
  // Compiled once, on first use. The pattern is anchored at both ends, so PartialMatch accepts
  // only a whole matching name.
  static const RE2 namePattern{std::string(kRecoveryNamePattern)};
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), namePattern)) {
    return Fail(kInvalid);
  }
  if (!ValidUTF8(password)) return Fail(kInvalid);
  // Counts characters, not bytes: twelve two-byte é characters meet the lower bound.
  size_t n = text::RuneCount(password);
  if (n < 12 || n > 128) return Fail(kInvalid);
  // The explicit length 3 keeps the NUL in the set, since a plain literal would end at it.
  if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail(kInvalid);
  }
  return Ok();
}

tavrin::Result<int64_t> ChooseRecoveryUID(const std::vector<User>& users) {
  // Starts at 501 and jumps to one above each UID at or over the current choice. Since choice only
  // grows, the result is one above the maximum: {502, 0, 501} gives 503.
  int64_t choice = kFirstRegularUID;
  for (const auto& u : users) {
    if (u.UID < choice) continue;
    // UID + 1 would overflow here.
    if (u.UID == std::numeric_limits<int64_t>::max()) return Fail("no free user id above " + std::to_string(u.UID));
    choice = u.UID + 1;
  }
  return choice;
}

std::string EncodeRecoveryRequest(std::string_view password, int64_t uid,
                                  std::string_view username) {
  json::OJson j = json::OJson::object();
  j["password"] = std::string(password);
  j["uid"] = uid;
  j["username"] = std::string(username);
  return json::DumpCompact(j);
}

Status CreateRecoveryAdmin(const Context& ctx, std::string_view name, std::string_view password,
                           const Tools& tools) {
  if (Status v = ValidateRecovery(name, password); !v) return v;
  MacEnumerator enumerator(tools);
  // A failed listing ends the call before the app is run.
  auto before = TAVRIN_TRY(enumerator.Enumerate());
  for (const auto& u : before) {
    if (u.Username == name) return Fail("recovery account already exists");
  }
  int64_t uid = TAVRIN_TRY(ChooseRecoveryUID(before));

  proc::Options o;
  o.argv = {tools.paths.appExecutable, "--create-recovery-admin"};
  o.stdinData = EncodeRecoveryRequest(password, uid, name);
  o.timeout = kRecoveryTimeout;
  // The mode prints nothing of interest; what it does print is not kept.
  o.stdoutCap = 0;
  o.stderrCap = 0;
  // The context limit and the option timeout are both 45 seconds, so a shorter limit from the
  // caller still wins.
  auto r = tools.run(ctx.WithTimeout(kRecoveryTimeout), o);
  if (r.error) {
    // Only this message is shown, but the cause's kind is kept, so a timeout still reports
    // IsDeadline.
    return Fail(r.error->Wrap("recovery account creation or credential verification failed"));
  }

  auto after = TAVRIN_TRY(enumerator.Enumerate());
  for (const auto& u : after) {
    // All four conditions must hold. An app that exits 0 without creating the account, makes it a
    // non-admin or uses another UID fails here.
    if (u.Username == name && u.IsAdmin && !u.IsSystem && u.UID == uid) return Ok();
  }
  return Fail("recovery administrator membership could not be verified");
}

}  // namespace tavrin::wipe
