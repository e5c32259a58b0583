// Test entry for the lock screen: an offscreen QApplication with two screens
// side by side, so that "one window per display" is tested on real screens.

#include <QApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  QString path;
  if (platform.isEmpty() || platform == "offscreen") {
    path = QDir::temp().filePath(QStringLiteral("tavrin-lock-test-screens-%1.json")
                                                   .arg(QCoreApplication::applicationPid()));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      f.write(R"({"synchronousWindowSystemEvents":false,"windowFrameMargins":false,"screens":[
        {"name":"Left","x":0,"y":0,"width":1280,"height":800,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1},
        {"name":"Right","x":1280,"y":0,"width":1024,"height":768,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
      f.close();
      qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
    }
  }
  QApplication app(argc, argv);
  if (!path.isEmpty()) QFile::remove(path);  // read once, at start-up
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  return status;
}
