#include "wipe/deleter.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "wipe/dscl.h"
#include "wipe/enumerator.h"
#include "wipe/homedir.h"
#include "wipe/protect.h"
#include "wipe/text.h"

namespace tavrin::wipe {

namespace {

// Account names end up as arguments of the system's account tool; one that
// begins with a dash could be taken for an option of it.
bool looksLikeOption(std::string_view name) { return !name.empty() && name[0] == '-'; }

proc::Options toolRun(std::vector<std::string> argv) {
  proc::Options o;
  o.argv = std::move(argv);
  // The caller's context carries the shared limit; this only bounds a run
  // whose context has none.
  o.timeout = kDeleteTimeout;
  o.stdoutCap = 1u << 20;
  return o;
}

// Whether the account holds a secure token; an error when the question
// cannot be answered.
tavrin::Result<bool> holdsSecureToken(const Tools& tools, const Context& ctx,
                                      std::string_view name) {
  auto r = tools.run(ctx, toolRun({tools.paths.sysadminctl, "-secureTokenStatus", std::string(name)}));
  if (r.error) {
    return Fail(r.error->Wrap(
        fmt::format("sysadminctl -secureTokenStatus {}: {}", name, r.error->Message())));
  }
  return CombinedOutput(r).find("ENABLED") != std::string::npos;
}

class MacDeleter : public Deleter {
 public:
  MacDeleter(Policy policy, Tools tools) : policy_(policy), tools_(std::move(tools)) {}
  Status DeleteUser(const User& u) override;

 private:
  Policy policy_;
  Tools tools_;
};

Status MacDeleter::DeleteUser(const User& u) {
  const Policies policies{policy_};
  if (IsProtectedUser(u, policies)) {
    return Fail(fmt::format("refusing to delete protected user {}", Quote(u.Username)));
  }
  if (looksLikeOption(u.Username)) {
    return Fail(fmt::format("refusing to delete account {}: its name begins with a dash",
                            Quote(u.Username)));
  }

  // The plan may be old: judge the account as it is now.
  MacEnumerator enumerator(tools_);
  auto fresh = TAVRIN_TRY(enumerator.Enumerate());
  bool found = false;
  for (const auto& f : fresh) {
    if (f.Username != u.Username) continue;
    found = true;
    if (IsProtectedUser(f, policies) || f.UID != u.UID || f.HomeDir != u.HomeDir) {
      return Fail("account changed before deletion");
    }
  }
  if (!found) return Fail("account missing; inspect any remaining data");

  auto root = TAVRIN_TRY(home::MachineRoot(tools_.paths));
  auto checked = TAVRIN_TRY(home::Check(u.HomeDir, root, tools_.paths.users));
  // A home that names another account's folder would take that person's
  // files with it. Folder names are compared without case, as the system's
  // disks usually treat them.
  const std::string own = text::LowerForMatch(CleanPath(u.HomeDir));
  for (const auto& f : fresh) {
    if (f.Username != u.Username && !f.HomeDir.empty() &&
        text::LowerForMatch(CleanPath(f.HomeDir)) == own) {
      return Fail("unsafe or redirected home directory");
    }
  }

  Context ctx = Context::Background().WithTimeout(kDeleteTimeout);

  // The system would lose the only account that can unlock the disk. A failed
  // question is not a yes: the account tool refuses the last holder itself and
  // its words are recognised below.
  if (auto last = IsLastSecureTokenHolder(tools_, ctx, u.Username); last && *last) {
    return Fail(FileVaultRefusal(u.Username));
  }

  const std::string uid = std::to_string(u.UID);
  // Ending the session is best effort; the account tool ends whatever is left.
  (void)tools_.run(ctx, toolRun({tools_.paths.launchctl, "bootout", "user/" + uid}));
  (void)tools_.run(ctx, toolRun({tools_.paths.pkill, "-KILL", "-u", uid}));

  auto del = tools_.run(ctx, toolRun({tools_.paths.sysadminctl, "-deleteUser", u.Username}));
  if (del.error) return Fail(InterpretDeleteFailure(u.Username, *del.error, CombinedOutput(del)));

  // The account tool can report success without doing anything when it
  // wanted an administrator's authorization.
  auto uids = TAVRIN_TRY(dscl::List(tools_, Context::Background(), "UniqueID"));
  if (uids.count(u.Username) > 0) {
    return Fail("account still exists after sysadminctl; administrator authorization may be required");
  }

  if (Status rm = home::RemoveConfined(tools_.paths.users, checked.name); !rm) return rm;

  auto exists = home::Exists(checked.onDisk);
  if (exists && !*exists) return Ok();
  return Fail("home removal could not be verified");
}

}  // namespace

std::unique_ptr<Deleter> NewDeleter(const Policy& policy, Tools tools) {
  return std::make_unique<MacDeleter>(policy, std::move(tools));
}

std::string FileVaultRefusal(std::string_view name) {
  return fmt::format(
      "{} is the only account with a secure token — it unlocks this Mac's disk (FileVault) — so "
      "macOS will not delete it. Its session was left untouched. To remove it, give another "
      "administrator a secure token first, or erase the Mac (System Settings → General → "
      "Transfer or Reset)",
      name);
}

tavrin::Result<bool> IsLastSecureTokenHolder(const Tools& tools, const Context& ctx,
                                             std::string_view name) {
  bool holds = TAVRIN_TRY(holdsSecureToken(tools, ctx, name));
  if (!holds) return false;
  auto uids = TAVRIN_TRY(dscl::List(tools, ctx, "UniqueID"));
  for (const auto& [other, value] : uids) {
    if (other == name) continue;
    auto uid = text::ParseInt(text::TrimSpace(value));
    if (!uid || *uid <= 500 || other.rfind('_', 0) == 0) continue;
    // Never hand the tool a name it could read as an option; such an account
    // counts as holding no token, which only makes a refusal more likely.
    if (looksLikeOption(other)) continue;
    auto otherHolds = holdsSecureToken(tools, ctx, other);
    if (otherHolds && *otherHolds) return false;
  }
  return true;
}

Error InterpretDeleteFailure(std::string_view name, const Error& failure,
                             std::string_view combinedOutput) {
  if (combinedOutput.find("last secure token user") != std::string_view::npos ||
      combinedOutput.find("last admin user") != std::string_view::npos) {
    return failure.Wrap(fmt::format(
        "macOS refused to delete {}: it is the last administrator or the last account with a "
        "secure token (the one that unlocks FileVault)",
        name));
  }
  return failure.Wrap(fmt::format("sysadminctl -deleteUser {}: {} ({})", name, failure.Message(),
                                  text::TrimSpace(combinedOutput)));
}

}  // namespace tavrin::wipe
