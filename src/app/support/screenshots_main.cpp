// Renders the consent panel's faces and the restart notice to PNG files
// (offscreen), for a reviewer without a Mac: the request in view and in
// control mode, with no technician's name, with the longest error text,
// connecting, and sharing with "Stop sharing".
//
// usage: tavrin-support-screenshots <output folder>

#include <QMessageBox>

#include <functional>

#include "app/shell/screenshot.h"
#include "app/support/controller.h"
#include "app/support/supportview.h"

namespace {

using namespace tavrin::app::support;
using tavrin::app::shell::shoot;

// One panel for a model set up by fill.
bool panel(const QDir& out, const char* name, const std::function<void(SupportModel&)>& fill) {
  SupportModel m;
  m.setTechnician(QStringLiteral("Alex Morgan"));
  fill(m);
  SupportPanelWindow w(m, nullptr);
  return shoot(w, out.filePath(QString::fromLatin1(name)));
}

bool render(const QDir& out) {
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
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  return tavrin::app::shell::screenshotMain(
      argc, argv, "tavrin-support-screenshots", [] { Q_INIT_RESOURCE(tavrin_app); }, render);
}
