#pragma once
// The daemon's command line: options, their help texts and defaults, and the
// conventional syntax (one or two dashes, "=value", booleans with an optional
// explicit true/false, parsing stops at the first non-option).

#include <string>
#include <vector>

namespace tavrin::daemon {

inline constexpr const char* kVersion = "0.4.3";
inline constexpr const char* kPlatform = "macos";
inline constexpr const char* kOS = "darwin";
inline constexpr const char* kArch = "amd64";
// The build-time command key; this placeholder means "no override key".
inline constexpr const char* kCommandPublicKeyB64 = "REPLACE_WITH_ERP_COMMAND_PUBLIC_KEY";

struct Options {
  bool arm = false;
  bool dryRun = false;
  bool once = false;
  std::string stateDir;  // default from the paths table
  std::string install;
  bool version = false;
  std::string importEnrollment;
  std::string enrollmentSHA256;
  std::string service;
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  Options options;
  std::string error;  // the parse-error line (kError)
};

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& defaultStateDir);
std::string Usage(const std::string& defaultStateDir);

}  // namespace tavrin::daemon
