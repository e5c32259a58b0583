/*
 * Prepares the privileged import: a private copy of the previewed bytes, their SHA-256, and one
 * request that carries the daemon's command twice. The argument vector is used as given; the
 * script form quotes each word with shellQuote, then wraps the whole line with appleQuote, so both
 * run the same command on the same copy and digest.
 */
#include "app/setup/importer.h"

#include <QUuid>

#include "base/crypto.h"
#include "statefile/statefile.h"

namespace tavrin::app::setup {

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Close the quote, add an escaped quote, reopen: "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string appleQuote(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    // Backslashes are doubled in a first pass, so the backslashes the second pass adds before
    // quotes are not doubled again; \" becomes "\\\"".
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += "\"";
  return out;
}

std::string DigestHex(const QByteArray& bytes) {
  return crypto::Sha256Hex(std::string_view(bytes.constData(), size_t(bytes.size())));
}

platform::PrivilegedRequest BuildImportRequest(const std::string& helperPath,
                                               const std::string& copyPath,
                                               const std::string& digest) {
  platform::PrivilegedRequest r;
  r.argv = {helperPath, "--import-enrollment", copyPath, "--enrollment-sha256", digest};
  std::string command = shellQuote(helperPath) + " --import-enrollment " + shellQuote(copyPath) +
                        " --enrollment-sha256 " + shellQuote(digest);
  r.script = "do shell script " + appleQuote(command) + " with administrator privileges";
  return r;
}

Result<std::string> WriteImportCopy(const QByteArray& bytes, const QString& tempDir) {
  // A fresh random UUID gives each copy its own name, so copies from separate imports do not
  // overwrite each other.
  QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  std::string path = (tempDir + QStringLiteral("/tavrin-enrollment-") + uuid + QStringLiteral(".json"))
                         .toStdString();
  auto written =
      statefile::WriteAtomic(path, std::string_view(bytes.constData(), size_t(bytes.size())), 0600);
  if (!written) return Fail(written.error());
  return path;
}

}  // namespace tavrin::app::setup
