/*
 * Gives tests a private temporary folder that removes itself, small file and permission helpers,
 * and the folders of the shared test data and of the built programs. The temporary folder and file
 * helpers work only on the local file system. The two folder lookups read environment variables
 * first and fall back to defaults fixed when the build was configured.
 */
#include "testing/testsupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six trailing X characters in place and creates the folder. It needs a
  // writable buffer, hence tmpl.data().
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tavrin-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that chmod does not change a target outside the folder. Every error
    // goes into ec and is ignored, so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  // The inner block closes the stream before chmod. Because of that, a read-only mode such as 0400
  // is applied only after the content has been written.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned FileMode(const std::string& path) {
  struct stat st{};
  // stat follows links and returns 0 when it fails. The mask 07777 keeps the permission, setuid,
  // setgid and sticky bits and drops the file type.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The environment wins (a test run by hand can point elsewhere); otherwise
// the locations this build was configured with.
std::string SharedDir() {
  const char* e = std::getenv("TAVRIN_SHARED_DIR");
  std::string dir = e ? e : TAVRIN_DEFAULT_SHARED_DIR;
  // Only when both the variable and the configured default are empty is the source tree's sibling
  // folder named shared tried.
  if (dir.empty()) {
    const char* src = std::getenv("TAVRIN_SOURCE_DIR");
    dir = std::string(src ? src : TAVRIN_DEFAULT_SOURCE_DIR) + "/../shared";
  }
  // A folder counts only if it holds a vectors subfolder; otherwise the result is empty, which
  // TAVRIN_REQUIRE_SHARED turns into a skip or a failure.
  if (dir.empty() || !std::filesystem::exists(dir + "/vectors")) return "";
  return dir;
}

std::string BinDir() {
  const char* e = std::getenv("TAVRIN_BIN_DIR");
  // Nothing checks that this folder exists.
  return e ? e : TAVRIN_DEFAULT_BIN_DIR;
}

}  // namespace tavrin::testing
