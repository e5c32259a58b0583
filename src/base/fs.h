#pragma once
// Plain file reading with bounds; errors read like "open <path>: <reason>".

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace tavrin::fs {

// Reads at most `limit` bytes of the file (the caller passes max + 1 to detect
// an oversized file). Refuses directories.
Result<std::string> ReadFile(const std::string& path,
                             size_t limit = std::numeric_limits<size_t>::max());

// Like ReadFile, but the path must name a regular file and symbolic links are
// not followed.
Result<std::string> ReadRegularFile(const std::string& path,
                                    size_t limit = std::numeric_limits<size_t>::max());

// Creates the directory and its missing parents with the given mode (reduced
// by the umask), like mkdir -p.
Status MkdirAll(const std::string& path, unsigned mode);

std::string Dir(const std::string& path);   // "." for a bare name
std::string Base(const std::string& path);
std::string Join(const std::string& a, const std::string& b);

}  // namespace tavrin::fs
