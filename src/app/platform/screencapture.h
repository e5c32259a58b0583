#pragma once
// Capturing the main display for remote support, and whether the process may
// do so. On macOS this is the screen-capture framework and its Screen
// Recording permission; here it is Qt's screen grab, always permitted. Main
// thread only.

#include <QImage>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>

namespace tavrin::app::platform {

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Whether the process may capture the screen now, without asking.
  virtual bool allowed() = 0;
  // Asks the person for the permission (where the platform has one) and
  // returns whether it is granted afterwards.
  virtual bool requestAccess() = 0;
  // The main display's bounds in global coordinates (points), or nothing when
  // there is no display to share.
  virtual std::optional<QRect> mainDisplay() = 0;
  // One image of the main display scaled to size, with the pointer where the
  // platform draws it; a null image on failure.
  virtual QImage grab(QSize size) = 0;
};

// Qt's primary screen.
std::shared_ptr<ScreenCapture> SystemScreenCapture();

}  // namespace tavrin::app::platform
