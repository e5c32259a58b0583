// The local directory through the directory command-line tool of the fake
// machine. Every call is one tool run with an argument vector; the password
// goes on standard input only.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "app/platform/localdirectory.h"
#include "base/context.h"
#include "base/proc.h"

namespace tavrin::app::platform {

namespace {

// The tool's status for a record that does not exist, and for a key that the
// record does not have.
constexpr int kRecordNotFound = 56;
constexpr int kNoSuchKey = 181;
// The tool's status for a password that does not open the account.
constexpr int kAuthFailed = 185;

constexpr std::chrono::seconds kToolTimeout{20};

// Record names travel inside record paths ("/Users/<name>"): anything that
// could climb out of the record folder or read as an option is refused.
Status checkRecordName(const std::string& name) {
  if (name.empty() || name[0] == '-' || name == "." || name == "..") {
    return Fail("directory: invalid record name");
  }
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return Fail("directory: invalid record name");
  }
  return Ok();
}

Error toolError(const std::string& what, const proc::Result& r) {
  Error e = r.error.value_or(Error("exit status " + std::to_string(r.exitCode)));
  return e.Prefix(what);
}

class ToolLocalDirectory : public LocalDirectory {
 public:
  explicit ToolLocalDirectory(tavrin::platform::Paths paths) : paths_(std::move(paths)) {}

  Status Open() override {
    if (::access(paths_.dscl.c_str(), X_OK) != 0) return Fail(Error::System(errno, "directory: open local node"));
    return Ok();
  }

  Result<bool> UserExistsByName(const std::string& name) override {
    if (Status st = checkRecordName(name); !st) return Fail(st.error());
    return recordExists("/Users/" + name);
  }

  Result<bool> UserExistsByUID(int64_t uid) override {
    proc::Result r = dscl({"-search", "/Users", "UniqueID", std::to_string(uid)});
    if (!r.ok()) return Fail(toolError("directory: search UniqueID", r));
    // One block per match: "<name>\t\tUniqueID = (" and the value lines.
    return r.out.find_first_not_of(" \t\r\n") != std::string::npos;
  }

  Status CreateUser(const std::string& name, const Attributes& attributes) override {
    if (Status st = checkRecordName(name); !st) return Fail(st.error());
    const std::string path = "/Users/" + name;
    proc::Result r = dscl({"-create", path});
    if (!r.ok()) return Fail(toolError("directory: create " + name, r));
    for (const auto& [attr, value] : attributes) {
      r = dscl({"-create", path, attr, value});
      if (!r.ok()) return Fail(toolError("directory: set " + attr, r));
    }
    return Ok();
  }

  Status SetPassword(const std::string& name, const std::string& password) override {
    if (Status st = checkRecordName(name); !st) return Fail(st.error());
    proc::Result r = dscl({"-passwd", "/Users/" + name}, password);
    if (!r.ok()) return Fail(toolError("directory: set password", r));
    return Ok();
  }

  Status LookupGroup(const std::string& group) override {
    if (Status st = checkRecordName(group); !st) return Fail(st.error());
    bool found = TAVRIN_TRY(recordExists("/Groups/" + group));
    if (!found) return Fail("directory: group " + group + " not found");
    return Ok();
  }

  Status AddMember(const std::string& group, const std::string& user) override {
    if (Status st = checkRecordName(group); !st) return Fail(st.error());
    if (Status st = checkRecordName(user); !st) return Fail(st.error());
    proc::Result r = dscl({"-append", "/Groups/" + group, "GroupMembership", user});
    if (!r.ok()) return Fail(toolError("directory: add member", r));
    return Ok();
  }

  Status SynchronizeUser(const std::string& name) override { return synchronize("/Users/", name); }
  Status SynchronizeGroup(const std::string& group) override { return synchronize("/Groups/", group); }

  Result<bool> VerifyPassword(const std::string& name, const std::string& password) override {
    if (Status st = checkRecordName(name); !st) return Fail(st.error());
    proc::Result r = dscl({"-authonly", name}, password);
    if (r.ok()) return true;
    if (r.exitCode == kAuthFailed) return false;
    return Fail(toolError("directory: verify password", r));
  }

  Result<bool> IsMember(const std::string& group, const std::string& user) override {
    if (Status st = checkRecordName(group); !st) return Fail(st.error());
    proc::Result r = dscl({"-read", "/Groups/" + group, "GroupMembership"});
    if (r.exitCode == kNoSuchKey) return false;
    if (!r.ok()) return Fail(toolError("directory: read membership", r));
    // "GroupMembership: a b c", or the key alone with the value on the next
    // line when it is a single value with spaces.
    std::string text = r.out;
    const std::string key = "GroupMembership:";
    if (text.rfind(key, 0) != 0) return Fail("directory: unexpected membership answer");
    std::istringstream words(text.substr(key.size()));
    for (std::string w; words >> w;) {
      if (w == user) return true;
    }
    return false;
  }

  Status CreateHomeFolder(const std::string& name) override {
    if (Status st = checkRecordName(name); !st) return Fail(st.error());
    proc::Options o;
    o.argv = {paths_.createhomedir, "-c", "-u", name};
    // Its chatter goes nowhere: this mode prints nothing.
    o.stdoutCap = 0;
    o.stderrCap = 0;
    o.timeout = kToolTimeout;
    proc::Result r = proc::Run(Context::Background(), o);
    if (!r.ok()) return Fail(toolError("createhomedir", r));
    return Ok();
  }

 private:
  proc::Result dscl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    proc::Options o;
    o.argv = {paths_.dscl, "."};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdinData = std::move(input);
    o.timeout = kToolTimeout;
    o.stdoutCap = 1u << 20;
    o.stderrCap = 64u << 10;
    return proc::Run(Context::Background(), o);
  }

  Result<bool> recordExists(const std::string& path) {
    proc::Result r = dscl({"-read", path, "RecordName"});
    if (r.ok()) return true;
    if (r.exitCode == kRecordNotFound) return false;
    return Fail(toolError("directory: read " + path, r));
  }

  Status synchronize(const std::string& folder, const std::string& name) {
    if (Status st = checkRecordName(name); !st) return Fail(st.error());
    bool found = TAVRIN_TRY(recordExists(folder + name));
    if (!found) return Fail("directory: " + folder + name + " vanished");
    return Ok();
  }

  tavrin::platform::Paths paths_;
};

}  // namespace

std::unique_ptr<LocalDirectory> ToolDirectory(tavrin::platform::Paths paths) {
  return std::make_unique<ToolLocalDirectory>(std::move(paths));
}

std::unique_ptr<LocalDirectory> SystemLocalDirectory() { return ToolDirectory(tavrin::platform::Get()); }

}  // namespace tavrin::app::platform
