// Builds without XTest: nothing is posted and the process is never trusted,
// so control sessions explain that input cannot be replayed.

#include "app/platform/inputinjector.h"

namespace tavrin::app::platform {

namespace {

class NoInjector : public InputInjector {
 public:
  bool trusted(bool) override { return false; }
  void post(const InputAction&) override {}
};

}  // namespace

std::shared_ptr<InputInjector> SystemInputInjector() { return std::make_shared<NoInjector>(); }

}  // namespace tavrin::app::platform
