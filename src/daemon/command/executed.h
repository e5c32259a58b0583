#pragma once
// The replay journal: the identifiers of every command the daemon has begun,
// kept durably in executed-commands.json so that no command ever runs twice,
// across restarts included. An identifier is recorded before the command's
// effects begin and is never removed.
//
// File format (mode 0600, two-space indent, members of "executed" in
// ascending byte order of their keys, no final newline):
//   {
//     "version": 1,
//     "executed": {
//       "<command_uuid>": <unix seconds when recorded>
//     }
//   }

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrin::command {

inline constexpr const char* kExecutedFileName = "executed-commands.json";
inline constexpr const char* kInvalidJournalText = "invalid command replay journal";

class ExecutedStore {
 public:
  using Clock = std::function<Time()>;

  ExecutedStore(const ExecutedStore&) = delete;
  ExecutedStore& operator=(const ExecutedStore&) = delete;

  // Whether the command was begun before (recorded in memory and on disk).
  bool Seen(const std::string& commandUUID) const;

  // Records the command with the current time and rewrites the whole file
  // before returning. Recording a known identifier succeeds without writing.
  // On a failed write the identifier is dropped again, so memory and file
  // always agree and the caller must not run the command.
  [[nodiscard]] Status Record(const std::string& commandUUID);

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<ExecutedStore>> OpenExecutedStore(const std::string& path,
                                                                  Clock clock);
  ExecutedStore(std::string path, std::map<std::string, int64_t> seen, Clock clock)
      : path_(std::move(path)), seen_(std::move(seen)), clock_(std::move(clock)) {}

  // Creates the directory (0700) if missing and replaces the file atomically
  // (0600). Called with mu held.
  [[nodiscard]] Status persistLocked();

  const std::string path_;
  mutable std::mutex mu;  // guards seen_ and serialises the file write
  std::map<std::string, int64_t> seen_;
  const Clock clock_;
};

// Opens the journal at path. A missing file gives an empty journal (the file
// appears with the first Record); any other read failure is returned
// unchanged. Text that is not JSON, a "version" other than the integer 1, or a
// missing or null "executed" fails with "invalid command replay journal": a
// journal we cannot read must stop the daemon rather than risk a second run.
// clock supplies the recording time (tests pin it).
[[nodiscard]] Result<std::unique_ptr<ExecutedStore>> OpenExecutedStore(const std::string& path,
                                                                       ExecutedStore::Clock clock = Now);

// The file's exact text for the given entries.
std::string MarshalExecuted(const std::map<std::string, int64_t>& entries);

}  // namespace tavrin::command
