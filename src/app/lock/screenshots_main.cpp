// Renders the lock screen in its main states to PNG files (offscreen), for a
// reviewer without a Mac: empty, partly typed, refused, and with a long
// administrator's message.
//
// usage: tavrin-lock-screenshots <output folder>

#include <functional>

#include "app/lock/lockview.h"
#include "app/shell/screenshot.h"

namespace {

using tavrin::app::lock::LockView;
using tavrin::app::shell::settle;

bool shoot(LockView& view, const QString& path) {
  view.resize(1440, 900);
  return tavrin::app::shell::shoot(view, path);
}

bool render(const QDir& out) {
  auto refuse = [](const QString&, std::function<void(bool)> done) { done(false); };
  auto hold = [](const QString&, std::function<void(bool)>) {};
  bool ok = true;
  {
    LockView v(QString(), hold);
    ok &= shoot(v, out.filePath(QStringLiteral("lock-empty.png")));
  }
  {
    LockView v(QStringLiteral("Please return this laptop to the service desk."), hold);
    for (const char* k : {"4", "8", "1", "5"}) v.pressKey(QLatin1String(k));
    ok &= shoot(v, out.filePath(QStringLiteral("lock-typed.png")));
  }
  {
    LockView v(QString(), refuse);
    for (const char* k : {"1", "1", "1", "1", "1", "1", "go"}) v.pressKey(QLatin1String(k));
    settle(400);  // past the shake
    ok &= shoot(v, out.filePath(QStringLiteral("lock-refused.png")));
  }
  {
    QString text;
    for (int i = 0; i < 8; ++i) {
      text += QStringLiteral("This computer was reported missing and has been locked by your "
                             "organisation's IT department. ");
    }
    LockView v(text, hold);
    ok &= shoot(v, out.filePath(QStringLiteral("lock-long-message.png")));
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  return tavrin::app::shell::screenshotMain(
      argc, argv, "tavrin-lock-screenshots", [] { Q_INIT_RESOURCE(tavrin_app); }, render);
}
