#include "app/lock/bridgeurl.h"

namespace tavrin::app::lock {

std::optional<int> BridgePort(const std::string& url) {
  // The text itself must name the address exactly: QUrl would fold the
  // scheme's case and accept other spellings of the same host, which a
  // published address never uses.
  static constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (url.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  size_t end = kPrefix.size();
  while (end < url.size() && url[end] >= '0' && url[end] <= '9') ++end;
  if (end == kPrefix.size()) return std::nullopt;
  if (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') return std::nullopt;

  QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("http") ||
      parsed.host() != QLatin1String("127.0.0.1") || !parsed.userName().isEmpty() ||
      !parsed.password().isEmpty()) {
    return std::nullopt;
  }
  int port = parsed.port();
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

QUrl BridgeRequestURL(int port, const QString& route) {
  return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(route));
}

}  // namespace tavrin::app::lock
