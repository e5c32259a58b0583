#pragma once
// The pieces of the privileged import: the private copy of the previewed
// bytes, their digest, the quoting of the command and the request that the
// privileged runner carries out.

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

#include "app/platform/privileged.h"
#include "base/error.h"

namespace tavrin::app::setup {

// One shell word: the text in single quotes, each "'" inside written as
// "'\''". The empty text gives "''".
std::string shellQuote(std::string_view text);

// An AppleScript string literal: backslashes doubled first, then double
// quotes escaped, all in double quotes.
std::string appleQuote(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string DigestHex(const QByteArray& bytes);

// The daemon's import mode for a copy and its digest: the argument vector, and
// the same command as one shell line inside an administrator-privileges script.
platform::PrivilegedRequest BuildImportRequest(const std::string& helperPath,
                                               const std::string& copyPath,
                                               const std::string& digest);

// Writes the bytes, atomically and with mode 0600, to a new file named
// "tavrin-enrollment-<UUID>.json" in tempDir; returns its path.
Result<std::string> WriteImportCopy(const QByteArray& bytes, const QString& tempDir);

}  // namespace tavrin::app::setup
