#pragma once
// Listing the local accounts and choosing the targets of a wipe.

#include <vector>

#include "base/error.h"
#include "wipe/tools.h"
#include "wipe/user.h"

namespace tavrin::wipe {

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Every local account; the order is by name.
  [[nodiscard]] virtual tavrin::Result<std::vector<User>> Enumerate() = 0;
};

// The directory-service enumerator. It keeps no state between calls.
class MacEnumerator : public Enumerator {
 public:
  explicit MacEnumerator(Tools tools = Tools::Default()) : tools_(std::move(tools)) {}
  // Lists UniqueID, then NFSHomeDirectory, then the admin members; the first
  // failure is returned ("dscl list <attribute>: ..." or
  // "dscl read admin group: ...") and nothing else is run.
  [[nodiscard]] tavrin::Result<std::vector<User>> Enumerate() override;

 private:
  Tools tools_;
};

// Enumerate followed by SelectTargets; the enumerator's error unchanged.
[[nodiscard]] tavrin::Result<std::vector<User>> Plan(Enumerator& e, const Policies& policies = {});

}  // namespace tavrin::wipe
