// The main display through Qt's primary screen. There is no capture
// permission on this platform.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include "app/platform/screencapture.h"

namespace tavrin::app::platform {

namespace {

// Looks up the primary screen afresh on every call, so a change of primary screen between calls is
// followed.
class QtScreenCapture : public ScreenCapture {
 public:
  bool allowed() override { return true; }
  bool requestAccess() override { return true; }

  std::optional<QRect> mainDisplay() override {
    QScreen* screen = QGuiApplication::primaryScreen();
    // A screen with empty geometry counts as no display to share.
    if (screen == nullptr || screen->geometry().isEmpty()) return std::nullopt;
    return screen->geometry();
  }

  QImage grab(QSize size) override {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || size.isEmpty()) return {};
    // Window id 0 grabs the whole screen; the image is then stretched to exactly the requested
    // size, aspect ratio ignored, e.g. 1920x1080 becomes 800x600.
    QPixmap shot = screen->grabWindow(0);
    if (shot.isNull()) return {};
    return shot.toImage().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> SystemScreenCapture() { return std::make_shared<QtScreenCapture>(); }

}  // namespace tavrin::app::platform
