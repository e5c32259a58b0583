/*
 * Loads, holds and rewrites the replay journal. OpenExecutedStore reads the file once into a map,
 * treating a missing file as empty and malformed content as an error. After that the map is the
 * working copy. Each new identifier rewrites the whole file through MarshalExecuted and an atomic
 * write, and is removed from memory again if that write fails.
 */
#include "command/executed.h"

#include "base/fs.h"
#include "base/json.h"
#include "statefile/statefile.h"

namespace tavrin::command {

std::string MarshalExecuted(const std::map<std::string, int64_t>& entries) {
  json::OJson executed = json::OJson::object();
  // std::map iterates in byte order of the keys, which is the file's order.
  for (const auto& [uuid, at] : entries) executed[uuid] = at;
  json::OJson j = json::OJson::object();
  j["version"] = 1;
  j["executed"] = std::move(executed);
  return json::Dump(j, {.indent = 2, .escapeHTML = true});
}

Result<std::unique_ptr<ExecutedStore>> OpenExecutedStore(const std::string& path,
                                                         ExecutedStore::Clock clock) {
  std::map<std::string, int64_t> seen;
  Result<std::string> text = fs::ReadFile(path);
  if (!text) {
    // Only a missing file is accepted. Any other read error, such as the path being a directory,
    // is returned unchanged.
    if (!text.error().Is(kNotExist)) return Fail(text.error());
  } else {
    Result<json::Json> j = json::Parse(*text);
    if (!j || !j->is_object()) return Fail(kInvalidJournalText);
    auto v = j->find("version");
    int64_t version = 0;
    // A version that is absent, does not decode as an integer, or is not 1 fails.
    if (v == j->end() || !json::Decode(*v, version) || version != 1) {
      return Fail(kInvalidJournalText);
    }
    auto e = j->find("executed");
    // A missing or null member is refused, as is any value that does not decode as a map of
    // strings to integers.
    if (e == j->end() || e->is_null() || !json::Decode(*e, seen)) {
      return Fail(kInvalidJournalText);
    }
  }
  // An empty clock falls back to Now, so Record can always call clock_.
  if (!clock) clock = Now;
  return std::unique_ptr<ExecutedStore>(new ExecutedStore(path, std::move(seen), std::move(clock)));
}

bool ExecutedStore::Seen(const std::string& commandUUID) const {
  std::lock_guard lock(mu);
  return seen_.contains(commandUUID);
}

Status ExecutedStore::Record(const std::string& commandUUID) {
  std::lock_guard lock(mu);
  // A known identifier returns before the clock is read or the file written.
  if (seen_.contains(commandUUID)) return Ok();
  seen_.emplace(commandUUID, UnixSeconds(clock_()));
  Status s = persistLocked();
  // Rolling back keeps memory equal to the file, so a later successful write does not carry this
  // identifier.
  if (!s) seen_.erase(commandUUID);
  return s;
}

Status ExecutedStore::persistLocked() {
  // The directory is created first so the first Record succeeds even when the state folder does
  // not exist yet.
  if (Status s = fs::MkdirAll(fs::Dir(path_), 0700); !s) return s;
  return statefile::WriteAtomic(path_, MarshalExecuted(seen_), 0600);
}

}  // namespace tavrin::command
