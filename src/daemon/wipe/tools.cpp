/*
 * Builds the Tools sets, each pairing a paths table with proc::Run, and merges a run's two output
 * streams.
 */
#include "wipe/tools.h"

namespace tavrin::wipe {

Tools Tools::Default() { return Tools{platform::Get(), proc::Run}; }

Tools Tools::WithRoot(const std::string& root) {
  return Tools{platform::WithRoot(root), proc::Run};
}

std::string CombinedOutput(const proc::Result& r) {
  if (r.out.empty()) return r.err;
  if (r.err.empty()) return r.out;
  std::string s = r.out;
  if (s.back() != '\n') s.push_back('\n');
  return s + r.err;
}

}  // namespace tavrin::wipe
