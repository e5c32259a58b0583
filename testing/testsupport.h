#pragma once
// Helpers for tests: a fresh temporary folder per test, file helpers, and the
// locations of the shared test vectors and of the built programs.

#include <string>

#include <gtest/gtest.h>

namespace tavrin::testing {

// A new empty folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits

// The shared folder (design data and test vectors); empty when absent. Under
// CI=true an absent folder fails the calling test instead.
std::string SharedDir();

// Folder of the built programs (build/<preset>/bin).
std::string BinDir();

}  // namespace tavrin::testing

// Skips the test (or fails it under CI=true) when the shared folder is absent.
#define TAVRIN_REQUIRE_SHARED(var)                                                  \
  std::string var = ::tavrin::testing::SharedDir();                                 \
  if (var.empty()) {                                                                \
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") { \
      FAIL() << "shared test data folder is missing";                               \
    }                                                                               \
    GTEST_SKIP() << "shared test data folder is missing";                           \
  }
