// A stand-in for the login framework in tests: its immediate lock leaves a
// mark in the file named by TAVRIN_FAKE_LOCK_MARKER.

#include <cstdio>
#include <cstdlib>

extern "C" int SACLockScreenImmediate() {
  const char* marker = std::getenv("TAVRIN_FAKE_LOCK_MARKER");
  if (marker == nullptr) return 0;
  if (FILE* f = std::fopen(marker, "w")) {
    std::fputs("locked\n", f);
    std::fclose(f);
  }
  return 0;
}
