#pragma once
// The lock controller's view of one lock window. The widgets implement it
// (lockwindow.h); the controller only knows this interface, so it stays QtCore
// only and tests can count windows without drawing. QtCore only.

#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "app/platform/presentation.h"

namespace tavrin::app::lock {

// Sends a typed PIN; the completion runs on the main thread with true when
// the daemon accepted it.
using SubmitFunction = std::function<void(const QString& pin, std::function<void(bool)> completion)>;

class LockSurface {
 public:
  // Closes the window if it is still open.
  virtual ~LockSurface() = default;
  // Gives the window its display's frame, redisplays it and orders it to the
  // front regardless of which application is active.
  virtual void place(const QRect& frame) = 0;
  // Closes it (hidden, keyboard and pointer given back).
  virtual void close() = 0;
  // Makes this the key window and orders it front; `all` is the whole set
  // (this one included), among which the pointer may be held by another.
  virtual void makeKey(const std::vector<LockSurface*>& all) = 0;
};

struct LockSurfaceSpec {
  QRect frame;  // the display's frame
  platform::ShieldLevel level = platform::ShieldLevel::kScreenSaver;
  QString message;  // empty when the lock has none
  SubmitFunction submit;
};

using LockSurfaceFactory = std::function<std::unique_ptr<LockSurface>(const LockSurfaceSpec&)>;

}  // namespace tavrin::app::lock
