// Renders the consent panel's faces and the restart notice to PNG files
// (offscreen), for a reviewer without a Mac: the request in view and in
// control mode, with no technician's name, with the longest error text,
// connecting, and sharing with "Stop sharing".
//
// usage: tavrin-support-screenshots <output folder>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "app/shell/branding.h"
#include "app/support/controller.h"
#include "app/support/supportview.h"

namespace {

using namespace tavrin::app::support;

void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool shoot(QWidget& w, const QString& path) {
  w.show();
  settle(50);
  const bool ok = w.grab().save(path);
  if (!ok) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
  return ok;
}

// One panel for a model set up by fill.
bool panel(const QDir& out, const char* name, const std::function<void(SupportModel&)>& fill) {
  SupportModel m;
  m.setTechnician(QStringLiteral("Alex Morgan"));
  fill(m);
  SupportPanelWindow w(m, nullptr);
  return shoot(w, out.filePath(QString::fromLatin1(name)));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(tavrin_app);
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrin-support-screenshots <output folder>\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  tavrin::app::shell::registerBrandFonts();
  const QString control = QStringLiteral("control");
  bool ok = true;
  ok &= panel(out, "support-request-view.png", [](SupportModel&) {});
  ok &= panel(out, "support-request-control.png", [&](SupportModel& m) { m.setMode(control); });
  ok &= panel(out, "support-request-no-technician.png", [](SupportModel& m) { m.setTechnician(QString()); });
  ok &= panel(out, "support-request-error.png", [&](SupportModel& m) {
    m.setMode(control);
    m.setError(QString::fromUtf8(kErrorScreenRecording));
  });
  ok &= panel(out, "support-connecting.png", [&](SupportModel& m) {
    m.setMode(control);
    m.setBusy(true);
  });
  ok &= panel(out, "support-sharing-control.png", [&](SupportModel& m) {
    m.setMode(control);
    m.setActive(true);
  });
  ok &= panel(out, "support-sharing-view.png", [](SupportModel& m) { m.setActive(true); });
  {
    auto box = MakeRestartNotice(QStringLiteral("Safari"));
    ok &= shoot(*box, out.filePath(QStringLiteral("support-restart-notice.png")));
  }
  return ok ? 0 : 1;
}
