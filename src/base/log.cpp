/*
 * Formats a UTC timestamp prefix and writes complete lines either to a replaceable sink or to
 * standard error. Line builds the whole line first, then writes it under one mutex, so concurrent
 * lines do not interleave. SetSink takes the same mutex, so a swap never lands in the middle of a
 * write.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace tavrin::log {
namespace {
// The sink is called while mu is held, so a sink that calls Line would block on this non-recursive
// mutex.
std::mutex mu;
std::function<void(std::string_view)> sink;
}  // namespace

std::string Prefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r gives UTC without the shared buffer that gmtime uses.
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Line(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = Prefix(secs);
  line.append(text);
  // Adds at most one newline; text that already ends in a newline is left as is.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(mu);
  if (sink) {
    sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero-byte write drops the rest of the line without reporting it.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(mu);
  sink = std::move(s);
}

LineFunc Default() {
  return [](std::string_view s) { Line(s); };
}

}  // namespace tavrin::log
