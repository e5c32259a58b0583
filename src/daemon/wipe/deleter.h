#pragma once
// Deleting one local account and its home directory.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "wipe/tools.h"
#include "wipe/user.h"

namespace tavrin::wipe {

class Deleter {
 public:
  virtual ~Deleter() = default;
  // Deletes the account and its home directory, or says why not. A refusal
  // leaves the account as it was.
  [[nodiscard]] virtual Status DeleteUser(const User& u) = 0;
};

// The shared time limit of one account's commands, from the secure-token
// question to the account tool.
inline constexpr std::chrono::seconds kDeleteTimeout{120};

// The macOS deleter for the given policy. Every deletion re-checks the
// account against the protection rules and a fresh listing, refuses a home
// directory that is a link, lies anywhere but directly in /Users, changed
// since the listing or is another account's home too, refuses the last
// holder of a secure token, ends the
// account's session, deletes it with sysadminctl, verifies that it is gone
// and removes its home without following links out of /Users.
std::unique_ptr<Deleter> NewDeleter(const Policy& policy, Tools tools = Tools::Default());

// The refusal for the last secure-token holder (its session is left running).
std::string FileVaultRefusal(std::string_view name);

// Whether the account is the last one holding a secure token: it holds one,
// and no other ordinary account (UID above 500, name not beginning with "_")
// answers that it holds one. A failed question about another account counts
// as that account holding none. The question about the account itself
// failing, or the listing failing, is an error.
[[nodiscard]] tavrin::Result<bool> IsLastSecureTokenHolder(const Tools& tools, const Context& ctx,
                                                           std::string_view name);

// The error for a failed `sysadminctl -deleteUser` run, given the failure's
// error and the tool's standard output and standard error together.
Error InterpretDeleteFailure(std::string_view name, const Error& failure,
                             std::string_view combinedOutput);

}  // namespace tavrin::wipe
