#pragma once
// The root-only state directory and the two small files that say who the
// daemon is: install.json (installer-provided enrollment and arming) and
// agent.json (the enrolled identity, written by the daemon).

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrin::config {

// Creates the directory and missing parents (0700 less the umask), then sets
// the directory's own mode to exactly 0700. The first failure is returned.
[[nodiscard]] Status SecureStateDir(const std::string& dir);

// Writes data to path + ".tmp" (created 0600 or truncated) and renames it
// over path, creating the directory part (0700) first. Not for concurrent use
// on one target.
[[nodiscard]] Status writeFile0600(const std::string& path, const std::string& data);

struct InstallConfig {
  std::string BaseURL;
  std::string EnrollmentToken;
  bool Armed = false;
};

struct AgentState {
  bool BrowserHistory = false;
  bool Revoked = false;
  std::string EnrollmentHash;
  std::string BaseURL;
  std::string Workspace;
  std::string DeviceName;
  std::string DeviceID;
  int64_t DeviceNumericID = 0;
  std::string AgentToken;
  std::string Platform;
  std::string Hostname;
  std::string CheckinURL;
  std::string ResultURL;
  int NextCheckinSeconds = 0;
  std::string CommandPublicKey;
  std::string CommandKeyID;

  bool Enrolled() const { return !AgentToken.empty() && !Revoked; }
  bool operator==(const AgentState&) const = default;
};

// Serialisations exactly as stored (two-space indent, no final newline).
std::string MarshalInstallConfig(const InstallConfig& c);
std::string MarshalAgentState(const AgentState& s);

// Read failures are returned unchanged; a parse failure as
// "parse <path>: <error>"; an empty base_url as "<path>: base_url is required".
[[nodiscard]] Result<InstallConfig> LoadInstallConfig(const std::string& path);
// Blanks the token and writes the whole record back to path.
[[nodiscard]] Status ConsumeEnrollmentToken(const std::string& path, InstallConfig& c);

// A missing agent.json gives an all-empty record.
[[nodiscard]] Result<AgentState> LoadAgentState(const std::string& stateDir);
[[nodiscard]] Status SaveAgentState(const std::string& stateDir, const AgentState& s);

// 16 random bytes as 32 lowercase hexadecimal characters.
[[nodiscard]] Result<std::string> GenerateDeviceID();

}  // namespace tavrin::config
