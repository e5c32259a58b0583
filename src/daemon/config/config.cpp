/*
 * Reads and writes the daemon's two JSON records, the installer's configuration and the agent's
 * state. Loads read at most 1 MiB, parse the text, then bind keys to struct members; keys that are
 * missing keep their defaults and unknown keys are ignored. Saves serialise with some false or
 * empty fields left out and go through writeFile0600, which writes a temp file beside the target,
 * syncs it, then renames it over the target. This means a reader sees either the old content or
 * the new, never a partial file. A missing agent state file loads as an empty record, while a
 * missing install config is an error.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"

namespace tavrin::config {

Status SecureStateDir(const std::string& dir) {
  Status s = fs::MkdirAll(dir, 0700);
  if (!s) return s;
  // MkdirAll leaves an existing directory's mode alone, so this chmod is what tightens a directory
  // that was already there.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::System(errno, "chmod " + dir));
  return Ok();
}

Status writeFile0600(const std::string& path, const std::string& data) {
  std::string dir = fs::Dir(path);
  // When the path has no directory part, there is nothing to create.
  if (!dir.empty() && dir != ".") {
    Status s = fs::MkdirAll(dir, 0700);
    if (!s) return s;
  }
  // The temp file sits in the same directory as the target, so the rename stays on one filesystem
  // and replaces the target in a single step.
  std::string tmp = path + ".tmp";
  // O_TRUNC discards anything left by an earlier write that failed before its rename.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::System(errno, "open " + tmp));
  const char* p = data.data();
  size_t left = data.size();
  // write may store fewer bytes than asked, so this loop advances until all are written and
  // retries when interrupted by a signal.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System(errno, "write " + tmp));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename so a crash never leaves an empty identity file.
  if (::fsync(fd.get()) != 0) return Fail(Error::System(errno, "sync " + tmp));
  // Released first so UniqueFd does not close the descriptor again, and so a close error can be
  // reported.
  if (::close(fd.release()) != 0) return Fail(Error::System(errno, "close " + tmp));
  // If the rename fails, the .tmp file is left behind and the target keeps its old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::System(errno, "rename " + tmp + " " + path));
  }
  return Ok();
}

namespace {

// Each call binds one JSON key to a member; status() reports the first failure, such as a number
// where a string is expected.
Status decodeInstall(const json::Json& j, InstallConfig& c) {
  return json::Fields(j, "InstallConfig")("base_url", c.BaseURL)("enrollment_token",
                                                                 c.EnrollmentToken)("armed", c.Armed)
      .status();
}

Status decodeAgent(const json::Json& j, AgentState& s) {
  return json::Fields(j, "AgentState")("browser_history", s.BrowserHistory)("revoked", s.Revoked)(
             "enrollment_hash", s.EnrollmentHash)("base_url", s.BaseURL)("workspace", s.Workspace)(
             "device_name", s.DeviceName)("device_id", s.DeviceID)("device_numeric_id",
                                                                     s.DeviceNumericID)(
             "agent_token", s.AgentToken)("platform", s.Platform)("hostname", s.Hostname)(
             "checkin_url", s.CheckinURL)("result_url", s.ResultURL)("next_checkin_seconds",
                                                                      s.NextCheckinSeconds)(
             "command_public_key", s.CommandPublicKey)("command_key_id", s.CommandKeyID)
      .status();
}

}  // namespace

std::string MarshalInstallConfig(const InstallConfig& c) {
  json::OJson j = json::OJson::object();
  j["base_url"] = c.BaseURL;
  j["enrollment_token"] = c.EnrollmentToken;
  // armed is written only when true; enrollment_token is always written, even when empty.
  if (c.Armed) j["armed"] = true;
  return json::Dump(j, {.indent = 2, .escapeHTML = true});
}

// Keys appear in insertion order, so this sequence is the file's key order. The flags and optional
// strings are left out when false or empty; every other field is always written.
std::string MarshalAgentState(const AgentState& s) {
  json::OJson j = json::OJson::object();
  if (s.BrowserHistory) j["browser_history"] = true;
  if (s.Revoked) j["revoked"] = true;
  if (!s.EnrollmentHash.empty()) j["enrollment_hash"] = s.EnrollmentHash;
  if (!s.BaseURL.empty()) j["base_url"] = s.BaseURL;
  if (!s.Workspace.empty()) j["workspace"] = s.Workspace;
  if (!s.DeviceName.empty()) j["device_name"] = s.DeviceName;
  j["device_id"] = s.DeviceID;
  j["device_numeric_id"] = s.DeviceNumericID;
  j["agent_token"] = s.AgentToken;
  j["platform"] = s.Platform;
  j["hostname"] = s.Hostname;
  j["checkin_url"] = s.CheckinURL;
  j["result_url"] = s.ResultURL;
  j["next_checkin_seconds"] = s.NextCheckinSeconds;
  if (!s.CommandPublicKey.empty()) j["command_public_key"] = s.CommandPublicKey;
  if (!s.CommandKeyID.empty()) j["command_key_id"] = s.CommandKeyID;
  return json::Dump(j, {.indent = 2, .escapeHTML = true});
}

Result<InstallConfig> LoadInstallConfig(const std::string& path) {
  // Configuration files are tiny; anything past 1 MiB is not one.
  auto text = fs::ReadFile(path, 1u << 20);
  if (!text) return Fail(text.error());
  InstallConfig c;
  auto j = json::Parse(*text);
  // Wraps a parse failure in a Status so that parse and decode errors share one wrapping path.
  Status s = j ? decodeInstall(*j, c) : Status(Fail(j.error()));
  if (!s) return Fail(s.error().Wrap("parse " + path + ": " + s.error().Message()));
  // Checked after decoding, so "{}" parses but is refused here.
  if (c.BaseURL.empty()) return Fail(path + ": base_url is required");
  return c;
}

Status ConsumeEnrollmentToken(const std::string& path, InstallConfig& c) {
  // Clears the caller's copy as well, so the record in memory matches the file.
  c.EnrollmentToken.clear();
  return writeFile0600(path, MarshalInstallConfig(c));
}

Result<AgentState> LoadAgentState(const std::string& stateDir) {
  std::string path = fs::Join(stateDir, "agent.json");
  auto text = fs::ReadFile(path, 1u << 20);
  if (!text) {
    // Only a missing file is tolerated; other read errors, such as the path being a directory, are
    // passed up.
    if (text.error().Errno() == ENOENT) return AgentState{};
    return Fail(text.error());
  }
  AgentState s;
  auto j = json::Parse(*text);
  Status st = j ? decodeAgent(*j, s) : Status(Fail(j.error()));
  if (!st) return Fail(st.error().Wrap("parse " + path + ": " + st.error().Message()));
  return s;
}

Status SaveAgentState(const std::string& stateDir, const AgentState& s) {
  Status st = fs::MkdirAll(stateDir, 0700);
  if (!st) return st;
  return writeFile0600(fs::Join(stateDir, "agent.json"), MarshalAgentState(s));
}

Result<std::string> GenerateDeviceID() {
  // 16 bytes give 32 lowercase hex digits.
  auto b = crypto::RandomBytes(16);
  if (!b) return Fail(b.error());
  return HexLower(*b);
}

}  // namespace tavrin::config
