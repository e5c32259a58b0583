// The Linux side of the presentation seam: displays are Qt's screens; the
// option set has no system-wide meaning here and is only kept, because the
// shielding windows themselves hold the screen (shieldwindow_linux.cpp).

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "app/platform/presentation.h"

namespace tavrin::app::platform {

int WindowLevel(ShieldLevel level) {
  // The macOS numbers, kept so that both builds describe a window alike:
  // the screen-saver level and the shielding level (INT32_MAX - 19).
  return level == ShieldLevel::kScreenSaver ? 1000 : 2147483628;
}

namespace {

class QtPresentation : public Presentation {
 public:
  std::vector<QRect> displays() override {
    std::vector<QRect> out;
    for (QScreen* s : QGuiApplication::screens()) out.push_back(s->geometry());
    return out;
  }
  PresentationOptions options() override { return options_; }
  void setOptions(PresentationOptions options) override { options_ = options; }
  void activateIgnoringOtherApps() override {
    if (QWindow* w = QGuiApplication::focusWindow()) {
      w->requestActivate();
      return;
    }
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow* w : windows) {
      if (w->isVisible()) {
        w->requestActivate();
        return;
      }
    }
  }
  // There is no Dock here; a Qt application has no global menu bar either.
  void setAccessoryPolicy() override {}

 private:
  PresentationOptions options_ = 0;
};

}  // namespace

std::shared_ptr<Presentation> SystemPresentation() { return std::make_shared<QtPresentation>(); }

}  // namespace tavrin::app::platform
