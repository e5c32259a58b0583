// Stand-in until remote support is built: nothing to start or stop.

#include "app/modes.h"

namespace tavrin::app {

namespace {
class NoRemoteSupport : public RemoteSupport {
 public:
  void start() override {}
  void shutdown() override {}
};
}  // namespace

std::unique_ptr<RemoteSupport> CreateRemoteSupport() {
  return std::make_unique<NoRemoteSupport>();
}

}  // namespace tavrin::app
