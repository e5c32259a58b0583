#pragma once
// What the offscreen screenshot programs share: start Qt offscreen with the
// brand fonts, let a widget settle, and grab it to a PNG file.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>

#include "app/shell/branding.h"

namespace tavrin::app::shell {

// Runs the event loop for ms milliseconds so animations and layouts finish.
inline void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Shows the widget, lets it settle and saves what it draws; names the file
// it could not write.
inline bool shoot(QWidget& w, const QString& path) {
  w.show();
  settle(50);
  const bool ok = w.grab().save(path);
  if (!ok) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
  return ok;
}

// main() of a screenshot program: "<name> <output folder>", offscreen unless
// QT_QPA_PLATFORM says otherwise. initResources runs Q_INIT_RESOURCE, which
// must be written outside any namespace, so the caller passes it in; render
// writes the files and says whether all of them were written.
inline int screenshotMain(int argc, char** argv, const char* name, void (*initResources)(),
                          const std::function<bool(const QDir&)>& render) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", name);
    return 2;
  }
  initResources();
  registerBrandFonts();
  return render(QDir(QString::fromLocal8Bit(argv[1]))) ? 0 : 1;
}

}  // namespace tavrin::app::shell
