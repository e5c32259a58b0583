// Stand-in until the lock screen is built: never locked, and the login-window
// host exits at once with a failure status.

#include "app/modes.h"

namespace tavrin::app {

namespace {
class NoManagedLock : public ManagedLock {
 public:
  void start() override {}
  void refresh() override {}
  bool isLocked() const override { return false; }
};
}  // namespace

int RunLoginWindow(QApplication&, int, char**) { return 1; }

std::unique_ptr<ManagedLock> CreateManagedLock() { return std::make_unique<NoManagedLock>(); }

}  // namespace tavrin::app
