/*
 * Carries out one package run from start to finish. Execute checks the maintenance window, then
 * asks the driver what is installed and decides whether an installer is needed. If it is, the
 * installer is streamed into a fresh 0700 folder through a BoundedSink wrapped around a
 * HashingFileSink, and its size, digest and driver signature are checked. After that, Execute
 * checks the window again, checks for cancellation, asks Allow and checks for cancellation once
 * more. Only then does it install or remove, read the state back to confirm it and build the
 * Outcome. RemoveStaleDownloads clears folders left behind by earlier runs, using the same name
 * prefix.
 */
#include "software/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/encoding.h"

namespace tavrin::software {

namespace {

// Shared by TempFolder::Create and RemoveStaleDownloads; if the two disagree, start-up cleanup no
// longer finds the folders this code makes.
constexpr std::string_view kTempPrefix = "tavrin-package-";

Error outsideWindow() { return Error::Of(ErrOutsideWindow); }

// The private download folder of one run. The destructor removes it with
// everything inside on every way out of Execute.
class TempFolder {
 public:
  // The name is the prefix plus HexLower of 8 random bytes. mkdir fails on an existing path
  // instead of reusing it, so a clash or a planted folder becomes an error rather than a shared
  // folder.
  static Result<std::unique_ptr<TempFolder>> Create(const std::string& base) {
    auto suffix = crypto::RandomBytes(8);
    if (!suffix) return Fail(suffix.error());
    std::string path = base + "/" + std::string(kTempPrefix) + HexLower(*suffix);
    // 0700 and exclusive: the installer must not be readable or replaceable
    // by anyone else between download and installation.
    if (::mkdir(path.c_str(), 0700) != 0) return Fail(Error::System(errno, "mkdir " + path));
    // The constructor is private, so each TempFolder comes from a successful mkdir in Create.
    return std::unique_ptr<TempFolder>(new TempFolder(std::move(path)));
  }
  // Errors are collected in ec and dropped, so cleanup never throws from the destructor and never
  // masks the result Execute is returning.
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

// The size is checked before the inner write, and remaining_ drops only after the inner sink
// accepts the chunk. Example: with a limit of 5, "abc" leaves 2 and "def" is refused without
// reaching inner. An empty chunk always passes, even at 0.
Status BoundedSink::Write(std::string_view chunk) {
  if (static_cast<int64_t>(chunk.size()) > remaining_) return Fail("package exceeds signed size");
  if (Status s = inner_.Write(chunk); !s) return s;
  remaining_ -= static_cast<int64_t>(chunk.size());
  return Ok();
}

// Every byte goes into the digest before the write is attempted. If a write fails, the returned
// error stops the download, so that digest is never compared.
Status HashingFileSink::Write(std::string_view chunk) {
  hash_.Update(chunk.data(), chunk.size());
  const char* p = chunk.data();
  size_t left = chunk.size();
  while (left > 0) {
    // A write can be short; the loop moves p forward by n and retries with the rest. A call
    // interrupted by a signal (EINTR) is simply repeated.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System(errno, "write package"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<Outcome> Executor::Execute(const Context& ctx, const Package& pkg) const {
  // Both window checks read the clock through this lambda, so a test can supply a different time
  // for each read.
  auto now = [this] { return Now ? Now() : tavrin::Now(); };

  if (!pkg.MaintenanceWindow.Contains(now())) return Fail(outsideWindow());
  if (!Driver) return Fail("no platform driver");

  // This state is read again after the change and compared, to decide whether the run worked.
  Installed before = TAVRIN_TRY(Driver->Current(ctx, pkg));
  if (pkg.Operation == "update" && !before.Present) {
    return Fail("application is absent; use install instead");
  }
  const bool isRemove = pkg.Operation == "remove";
  // Versions are compared as exact strings: an installed "2.0.0" and a package "2.0" differ, so
  // the installer runs. A removal never downloads anything.
  const bool needInstall = !isRemove && (!before.Present || before.Version != pkg.Version);

  // Declared outside the if so that the folder and the installer survive until Driver->Install has
  // run.
  std::unique_ptr<TempFolder> folder;  // removed when this function returns
  std::string installerPath;
  if (needInstall) {
    folder = TAVRIN_TRY(TempFolder::Create(TempDir));
    installerPath =
        folder->path() + (pkg.Platform == "windows" ? "/approved.msi" : "/approved.pkg");
    // O_EXCL together with O_NOFOLLOW refuses any file or link already at that name, so the
    // download only lands in a file created here.
    UniqueFd fd(
        ::open(installerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Fail(Error::System(errno, "open " + installerPath));

    HashingFileSink file(fd.get());
    BoundedSink bounded(file, pkg.SizeBytes);
    // The download source is still bounded and hashed when it is a test fake.
    Status downloaded = Download ? Download(ctx, bounded) : Fail("no download source");
    // The descriptor is closed before any check, so the file is complete on disk for Verify and
    // Install. errno is saved at once because later calls may change it. A download error is
    // reported ahead of a close error.
    int closed = ::close(fd.release());
    int closeErrno = errno;
    if (!downloaded) return Fail(downloaded.error().Wrap("approved package download failed"));
    if (closed != 0) return Fail(Error::System(closeErrno, "close " + installerPath));
    // Remaining() == 0 means exactly SizeBytes bytes arrived. The digest is compared as an exact
    // lowercase-hex string, so an upper-case SHA256 in the package never matches. HexDigest is
    // called only here, once.
    if (bounded.Remaining() != 0 || file.HexDigest() != pkg.SHA256) {
      return Fail("package SHA-256 or size mismatch; nothing installed");
    }
    // The driver's signature check runs only after the size and digest have both matched.
    if (Status s = Driver->Verify(ctx, pkg, installerPath); !s) return Fail(s.error());
  }

  // A long download can end after the window closed.
  if (!pkg.MaintenanceWindow.Contains(now())) return Fail(outsideWindow());
  // A run whose time limit has passed asks nothing more of the server.
  if (ctx.Done()) return Fail(ctx.Err());
  // Allow is asked even when nothing needs installing or removing, so every successful run has the
  // server's approval.
  if (!Allow) return Fail("no approval source");
  bool allowed = TAVRIN_TRY(Allow(ctx));
  // A refusal uses the same code as a closed window, so the caller retries later instead of
  // reporting a failure.
  if (!allowed) return Fail(outsideWindow());
  // Nothing is changed once the run has been cancelled, even after approval.
  if (ctx.Done()) return Fail(ctx.Err());

  // Stays false when nothing runs: removing an absent application, or installing a version that is
  // already current.
  bool driverRestart = false;
  if (isRemove && before.Present) {
    driverRestart = TAVRIN_TRY(Driver->Remove(ctx, pkg));
  } else if (needInstall) {
    driverRestart = TAVRIN_TRY(Driver->Install(ctx, pkg, installerPath));
  }

  // The state is read back from the driver rather than trusting the Install or Remove result.
  Installed after = TAVRIN_TRY(Driver->Current(ctx, pkg));
  const bool verified = isRemove ? !after.Present : (after.Present && after.Version == pkg.Version);
  if (!verified) return Fail("installer finished but application verification failed");

  Outcome out;
  out.ObservedVersion = after.Version;
  // The package flag counts only when something actually changed. Example: an install whose
  // version is already current, with RestartRequired set, gives false.
  out.RestartRequired =
      driverRestart || (pkg.RestartRequired && (needInstall || (isRemove && before.Present)));
  out.Message = fmt::format("{} verified for {}", pkg.Operation, pkg.Name);
  return out;
}

// Failures to list or advance the directory end the sweep quietly, and failures to remove one
// entry are ignored.
void RemoveStaleDownloads(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  // increment(ec) is used instead of ++ so that a listing error ends the loop instead of throwing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    // rfind(prefix, 0) == 0 is a starts-with test: any name beginning with the prefix is removed,
    // whatever follows it.
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    std::error_code rmEc;
    std::filesystem::remove_all(it->path(), rmEc);
  }
}

}  // namespace tavrin::software
