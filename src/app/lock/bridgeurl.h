#pragma once
// Where the lock screen may send a request: only to the daemon's lock bridge
// on the IPv4 loopback address. The published base URL gives nothing but its
// port. QtCore only.

#include <QString>
#include <QUrl>

#include <optional>
#include <string>

namespace tavrin::app::lock {

// The port of a published bridge URL, or nothing unless the URL is exactly
// "http://127.0.0.1:<port>" with a port from 1 to 65535, optionally followed
// by a path, query or fragment (which are ignored). Another scheme or host
// (localhost included), any user or password part, or a missing port give
// nothing.
std::optional<int> BridgePort(const std::string& url);

// "http://127.0.0.1:<port>/<route>".
QUrl BridgeRequestURL(int port, const QString& route);

}  // namespace tavrin::app::lock
