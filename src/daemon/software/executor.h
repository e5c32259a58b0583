#pragma once
// Carries out one validated Package: the maintenance window, what is
// installed, a bounded and hashed download into a private temporary folder,
// the digest and signature checks, the server's last-moment approval, the
// change itself and the verification of the result. Platform specifics sit
// behind Driver; the server behind the Download and Allow functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/timefmt.h"
#include "software/package.h"

namespace tavrin::software {

// The run is outside its maintenance window, or the server does not allow it
// right now. Callers test with err.Is(ErrOutsideWindow) and report nothing,
// so the command is tried again at a later check-in.
inline constexpr ErrorCode ErrOutsideWindow{
    "deployment is outside its maintenance window or paused"};

// What the platform says is installed at the package's location.
struct Installed {
  std::string Version;
  bool Present = false;
};

// The platform interface. Every operation honours the context's cancellation
// and deadline (external tools run under it).
class Driver {
 public:
  virtual ~Driver() = default;
  // The installed version and whether the application is present.
  [[nodiscard]] virtual Result<Installed> Current(const Context& ctx, const Package& pkg) = 0;
  // Installs the downloaded installer; returns whether a restart is needed.
  [[nodiscard]] virtual Result<bool> Install(const Context& ctx, const Package& pkg,
                                             const std::string& installerPath) = 0;
  // Removes the application; returns whether a restart is needed.
  [[nodiscard]] virtual Result<bool> Remove(const Context& ctx, const Package& pkg) = 0;
  // An error when the downloaded installer may not be used.
  [[nodiscard]] virtual Status Verify(const Context& ctx, const Package& pkg,
                                      const std::string& installerPath) = 0;
};

// A byte sink for streamed downloads: takes one chunk whole, or refuses it
// with an error (after which the producer must stop and return that error).
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Status Write(std::string_view chunk) = 0;
};

// Writes the approved installer into the sink; returns the first error (the
// sink's refusal included) or none once the whole artifact was delivered.
using DownloadFunc = std::function<Status(const Context& ctx, Sink& sink)>;
// Asks the server whether the change may run now: true to go ahead, false
// when refused, or an error when the question itself failed.
using AllowFunc = std::function<Result<bool>(const Context& ctx)>;
using ClockFunc = std::function<Time()>;

// Passes chunks on while the running total stays within the signed size; a
// chunk that would overrun it is refused whole ("package exceeds signed
// size") and nothing of it is written.
class BoundedSink : public Sink {
 public:
  BoundedSink(Sink& inner, int64_t limit) : inner_(inner), remaining_(limit) {}
  [[nodiscard]] Status Write(std::string_view chunk) override;
  int64_t Remaining() const { return remaining_; }

 private:
  Sink& inner_;
  int64_t remaining_;
};

// Writes every chunk to a file descriptor (all of it, retrying short writes)
// and feeds the same bytes to a SHA-256 digest, so the installer is hashed in
// the same pass that stores it.
class HashingFileSink : public Sink {
 public:
  explicit HashingFileSink(int fd) : fd_(fd) {}
  [[nodiscard]] Status Write(std::string_view chunk) override;
  // The digest of everything written; call once, after the last chunk.
  std::string HexDigest() { return HexLower(hash_.Final().data(), 32); }

 private:
  int fd_;
  crypto::Sha256Stream hash_;
};

struct Outcome {
  std::string ObservedVersion;
  bool RestartRequired = false;
  std::string Message;  // "<operation> verified for <name>"
};

struct Executor {
  std::shared_ptr<software::Driver> Driver;
  DownloadFunc Download;
  AllowFunc Allow;
  ClockFunc Now;        // empty: the system clock
  std::string TempDir;  // where the private "tavrin-package-*" folder is made

  // Runs the package (which the caller has validated). Errors carry their
  // documented texts; ErrOutsideWindow when the window is closed at the start
  // or after the download, or when the server refuses. Nothing is installed
  // before the size, the digest and the signature have passed, and the
  // temporary folder is gone when this returns, whatever the outcome.
  [[nodiscard]] Result<Outcome> Execute(const Context& ctx, const Package& pkg) const;
};

// Removes "tavrin-package-*" folders that a killed earlier run left in dir.
// Only for start-up, while no Execute can be running on that dir.
void RemoveStaleDownloads(const std::string& dir);

}  // namespace tavrin::software
