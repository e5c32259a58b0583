#pragma once
// The local account directory as the recovery administrator tool uses it: the
// local node of the directory service, its user and group records, password
// setting and checking, and the home-folder tool.
//
// On macOS each operation is one directory-framework call. Here the directory
// is the fake machine of the test harness, reached through its dscl and
// createhomedir at the paths table's locations; it is never the real account
// database of the computer the program runs on. Passwords only ever travel on
// a tool's standard input, never in an argument.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/paths.h"

namespace tavrin::app::platform {

// Standard attribute names of a user record, with the directory framework's
// constants they stand for.
inline constexpr const char* kAttrUniqueID = "UniqueID";              // kODAttributeTypeUniqueID
inline constexpr const char* kAttrPrimaryGroupID = "PrimaryGroupID";  // kODAttributeTypePrimaryGroupID
inline constexpr const char* kAttrHome = "NFSHomeDirectory";          // kODAttributeTypeNFSHomeDirectory
inline constexpr const char* kAttrShell = "UserShell";                // kODAttributeTypeUserShell
inline constexpr const char* kAttrFullName = "RealName";              // kODAttributeTypeFullName
inline constexpr const char* kAttrGUID = "GeneratedUID";              // kODAttributeTypeGUID

// Attribute name and its single value, in the order they are written.
using Attributes = std::vector<std::pair<std::string, std::string>>;

class LocalDirectory {
 public:
  virtual ~LocalDirectory() = default;

  // Opens the local node of the default session.
  [[nodiscard]] virtual Status Open() = 0;
  // Whether a user record with exactly this record name exists.
  [[nodiscard]] virtual Result<bool> UserExistsByName(const std::string& name) = 0;
  // Whether a user record with this unique id exists.
  [[nodiscard]] virtual Result<bool> UserExistsByUID(int64_t uid) = 0;
  // Creates the user record with its attributes.
  [[nodiscard]] virtual Status CreateUser(const std::string& name, const Attributes& attributes) = 0;
  // Sets the user's password (there is no old one).
  [[nodiscard]] virtual Status SetPassword(const std::string& name, const std::string& password) = 0;
  // Finds the group record; an error when it is missing.
  [[nodiscard]] virtual Status LookupGroup(const std::string& group) = 0;
  [[nodiscard]] virtual Status AddMember(const std::string& group, const std::string& user) = 0;
  // Writes the record back and reads it again; an error when it is gone.
  [[nodiscard]] virtual Status SynchronizeUser(const std::string& name) = 0;
  [[nodiscard]] virtual Status SynchronizeGroup(const std::string& group) = 0;
  // True when the password opens the account, false when it does not.
  [[nodiscard]] virtual Result<bool> VerifyPassword(const std::string& name,
                                                    const std::string& password) = 0;
  [[nodiscard]] virtual Result<bool> IsMember(const std::string& group, const std::string& user) = 0;
  // Runs "createhomedir -c -u <name>" with its output discarded; an error
  // when it cannot start or exits non-zero.
  [[nodiscard]] virtual Status CreateHomeFolder(const std::string& name) = 0;
};

// The directory of this platform: the fake machine named by the paths table
// in force (only test builds with TAVRIN_TEST_ROOT set reach one).
std::unique_ptr<LocalDirectory> SystemLocalDirectory();

// The directory behind the tools of the given paths table.
std::unique_ptr<LocalDirectory> ToolDirectory(tavrin::platform::Paths paths);

}  // namespace tavrin::app::platform
