#pragma once
// The daemon's status file as the app reads it, the timestamp reader shared
// by the app's models, and the texts derived from a status.

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::app::shell {

// agent-status.json as the app decodes it. Unknown keys are ignored; a null
// counts as absent.
struct AgentStatus {
  std::string phase;
  std::string message;
  std::optional<std::string> version;
  std::optional<std::string> workspace;
  std::optional<std::string> baseURL;
  std::optional<std::string> deviceName;
  std::optional<int64_t> deviceID;
  std::optional<std::string> updatedAt;
  std::optional<std::string> lastCheckin;
  std::optional<int64_t> nextCheckinSeconds;
  std::optional<bool> signingReady;
  std::optional<bool> browserHistoryEnabled;
  std::optional<bool> enrolled;
};

// Decodes the whole file. A missing "phase" or "message", a value of the
// wrong JSON type for any known key, or anything but one JSON object fails.
Result<AgentStatus> DecodeAgentStatus(std::string_view bytes);

// The instant that an internet date-time ("2025-01-31T14:05:09.5Z", with or
// without fractional seconds, "Z" or a "+hh:mm" offset) denotes, in UTC with
// millisecond precision; none for anything else, including a date without a
// time or a time without a zone.
std::optional<QDateTime> Timestamp(const std::optional<std::string>& text);

// The connection title for the menu and the window.
std::string Title(const AgentStatus& status);

// "No check-in yet", or the last check-in relative to now ("2 minutes ago").
std::string LastSeen(const AgentStatus& status, const QDateTime& now);

// A relative phrase in English for `then` seen from `now`: "5 seconds ago",
// "in 1 minute", "3 days ago".
std::string RelativePhrase(const QDateTime& then, const QDateTime& now);

}  // namespace tavrin::app::shell
