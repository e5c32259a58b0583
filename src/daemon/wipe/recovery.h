#pragma once
// The recovery administrator: before a wipe that may delete administrators,
// the desktop app (run as root in its recovery mode) creates a fresh local
// administrator whose name and password came in the signed command, so the
// organisation keeps a way into the computer. This side checks the
// credentials, picks the UID, hands the request over on standard input and
// verifies the account itself afterwards.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wipe/tools.h"
#include "wipe/user.h"

namespace tavrin::wipe {

inline constexpr std::chrono::seconds kRecoveryTimeout{45};
inline constexpr std::string_view kRecoveryNamePattern = "^tavrin-r-[a-f0-9]{12}$";

// "invalid recovery administrator credentials" unless the name is
// "tavrin-r-" and 12 lower-case hexadecimal digits and the password is valid
// UTF-8 of 12 to 128 characters without NUL, CR or LF.
[[nodiscard]] Status ValidateRecovery(std::string_view name, std::string_view password);

// The UID for the new account: one above the highest listed UID, at least 501.
[[nodiscard]] tavrin::Result<int64_t> ChooseRecoveryUID(const std::vector<User>& users);

// The request for the app's standard input:
// {"password":"...","uid":N,"username":"..."} with no white space.
std::string EncodeRecoveryRequest(std::string_view password, int64_t uid,
                                  std::string_view username);

// Creates the account through the desktop app and verifies it: no error
// means that the account exists with the chosen UID, is a member of admin and
// is not a system account. The password travels only on the app's standard
// input; it is never in an argument, a log line or an error. Errors:
// the credential error, a listing error, "recovery account already exists",
// "recovery account creation or credential verification failed" (the app
// failed, could not start, or ran past 45 seconds or the context),
// "recovery administrator membership could not be verified". Nothing is
// undone after a failure.
[[nodiscard]] Status CreateRecoveryAdmin(const Context& ctx, std::string_view name,
                                         std::string_view password,
                                         const Tools& tools = Tools::Default());

}  // namespace tavrin::wipe
