// Remote-support frames through the app's own code: capture of the main
// display (the platform seam), scaling to at most 1440 pixels and JPEG at
// quality 0.55 in Base64 (support/frame), and the pace that the controller
// reaches through the daemon's loopback relay with one frame outstanding.
//
// Run on an X server (bench/frame_encode.sh starts a 2560 x 1440 Xvfb). The
// screen shows a fixed, busy desktop drawn here: wallpaper, windows of text,
// a table, a dark code editor and a photograph-like area.
//
//   frame_encode_bench encode OUT_DIR [ITERATIONS]
//     prints "key value" lines and writes OUT_DIR/frame.ppm (the scaled
//     pixels, for cjpeg) and OUT_DIR/ours.jpg
//   frame_encode_bench stream DESKTOP_FILE SECONDS TICK_MS
//     runs the real controller against the relay published in DESKTOP_FILE,
//     allows the invitation and counts the frames it sends

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QRadialGradient>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/platform/inputinjector.h"
#include "app/platform/screencapture.h"
#include "app/platform/sessionmonitor.h"
#include "app/support/controller.h"
#include "app/support/frame.h"
#include "base/encoding.h"

namespace {

using namespace tavrin::app;

// Runs a nested event loop for ms milliseconds, so Qt can deliver paints and timers while the
// caller is blocked.
void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Seed 42 makes every run draw the same pixels, so JPEG sizes and times stay comparable between
// runs.
QImage makeDesktop(QSize size) {
  QImage img(size, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient wall(0, 0, size.width(), size.height());
  wall.setColorAt(0, QColor(38, 70, 112));
  wall.setColorAt(0.6, QColor(120, 84, 140));
  wall.setColorAt(1, QColor(214, 128, 96));
  p.fillRect(img.rect(), wall);
  QRandomGenerator rng(42);
  // Forty translucent white radial highlights, each filled over the whole image.
  for (int i = 0; i < 40; ++i) {
    QRadialGradient g(rng.bounded(size.width()), rng.bounded(size.height()), 80 + rng.bounded(300));
    g.setColorAt(0, QColor(255, 255, 255, 40));
    g.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(img.rect(), g);
  }
  // Menu bar.
  p.fillRect(QRect(0, 0, size.width(), 32), QColor(245, 245, 247));
  p.setPen(Qt::black);
  p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
  p.drawText(QRect(16, 0, 1200, 32), Qt::AlignVCenter,
             QStringLiteral("Finder   File   Edit   View   Go   Window   Help"));
  p.drawText(QRect(size.width() - 320, 0, 300, 32), Qt::AlignVCenter | Qt::AlignRight,
             QStringLiteral("Tue 15 Dec  11:42"));

  // Draws an offset shadow, a rounded white body, a grey title bar with three coloured dots, and a
  // bold centred title.
  auto window = [&](QRect r, const QString& title) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawRoundedRect(r.adjusted(-2, 4, 6, 10), 12, 12);
    p.setBrush(Qt::white);
    p.drawRoundedRect(r, 10, 10);
    // The square fill under the rounded title bar squares off its bottom corners while the top
    // stays rounded.
    p.fillRect(QRect(r.x(), r.y() + 10, r.width(), 28), QColor(236, 236, 238));
    p.setBrush(QColor(236, 236, 238));
    p.drawRoundedRect(QRect(r.x(), r.y(), r.width(), 30), 10, 10);
    const QColor dots[] = {QColor(255, 95, 87), QColor(255, 189, 46), QColor(40, 201, 64)};
    for (int i = 0; i < 3; ++i) {
      p.setBrush(dots[i]);
      p.drawEllipse(QPoint(r.x() + 18 + i * 20, r.y() + 19), 6, 6);
    }
    p.setPen(QColor(60, 60, 60));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 10, QFont::Bold));
    p.drawText(QRect(r.x(), r.y(), r.width(), 38), Qt::AlignCenter, title);
  };

  // A document window full of text.
  QRect doc(120, 90, 1100, 1200);
  window(doc, QStringLiteral("Quarterly report.txt"));
  p.setPen(QColor(30, 30, 30));
  p.setFont(QFont(QStringLiteral("DejaVu Serif"), 12));
  const QString words = QStringLiteral(
      "The remote support session lets a technician see the screen and, when allowed, use the keyboard "
      "and mouse. Revenue grew in every region this quarter while costs stayed flat; the service desk "
      "closed 1,284 tickets with a median time to resolution of 3.2 hours. ");
  int y = doc.y() + 60;
  for (int line = 0; y < doc.bottom() - 30; ++line, y += 22) {
    const int offset = (line * 37) % (words.size() - 120);
    p.drawText(QPoint(doc.x() + 30, y), words.mid(offset, 118));
  }

  // A spreadsheet-like table.
  QRect sheet(1300, 90, 1140, 560);
  window(sheet, QStringLiteral("Budget.xlsx"));
  p.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
  for (int row = 0; row < 20; ++row) {
    for (int col = 0; col < 8; ++col) {
      QRect cell(sheet.x() + 20 + col * 138, sheet.y() + 50 + row * 25, 138, 25);
      if (row == 0) p.fillRect(cell, QColor(220, 230, 242));
      p.setPen(QColor(200, 200, 200));
      p.drawRect(cell);
      p.setPen(QColor(20, 20, 20));
      p.drawText(cell.adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignRight,
                 row == 0 ? QStringLiteral("Q%1 %2").arg(col % 4 + 1).arg(2024 + col / 4)
                          : QString::number(double(rng.bounded(1000000)) / 100.0, 'f', 2));
    }
  }

  // A dark code editor.
  QRect code(1300, 700, 1140, 640);
  window(code, QStringLiteral("controller.cpp"));
  p.fillRect(code.adjusted(0, 38, 0, 0), QColor(30, 32, 38));
  p.setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
  const QColor syntax[] = {QColor(198, 120, 221), QColor(152, 195, 121), QColor(97, 175, 239),
                           QColor(229, 192, 123), QColor(171, 178, 191)};
  for (int line = 0; line < 30; ++line) {
    int x = code.x() + 20;
    p.setPen(QColor(92, 99, 112));
    p.drawText(QPoint(x, code.y() + 64 + line * 19), QString::number(line + 1).rightJustified(3));
    x += 50;
    for (int tok = 0; tok < 1 + rng.bounded(7); ++tok) {
      p.setPen(syntax[rng.bounded(5)]);
      // Tokens are 3 to 12-character prefixes of a fixed string; x advances 9 pixels per character
      // plus one.
      const QString t = QStringLiteral("identifier_%1").left(3 + rng.bounded(10));
      p.drawText(QPoint(x + rng.bounded(2) * 8, code.y() + 64 + line * 19), t);
      x += 9 * (t.size() + 1);
    }
  }

  // A photograph-like area: soft blobs and grain.
  QRect photo(200, 1310, 900, 120);
  p.setPen(Qt::NoPen);
  // Two hundred coloured blobs, each drawn by filling the photo rectangle with its own radial
  // gradient.
  for (int i = 0; i < 200; ++i) {
    QRadialGradient g(photo.x() + rng.bounded(photo.width()), photo.y() + rng.bounded(photo.height()),
                      10 + rng.bounded(60));
    g.setColorAt(0, QColor(rng.bounded(256), rng.bounded(256), rng.bounded(256), 160));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.setBrush(g);
    p.drawRect(photo);
  }
  // The painter is ended before the pixel loop, so its drawing is complete before scanlines are
  // edited directly.
  p.end();
  // Grain: all three channels of a pixel move by the same n in [-12, 11], clamped to 0–255.
  for (int yy = photo.top(); yy <= photo.bottom(); ++yy) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(yy));
    for (int xx = photo.left(); xx <= photo.right(); ++xx) {
      const int n = int(rng.bounded(24)) - 12;
      const QRgb c = line[xx];
      line[xx] = qRgb(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255),
                      std::clamp(qBlue(c) + n, 0, 255));
    }
  }
  return img;
}

// Takes the vector by value, so sorting leaves the caller's copy alone. For an even count it
// returns the upper middle element; for an empty vector it returns 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Writes the image as binary PPM (what cjpeg reads).
bool writePPM(const QImage& src, const QString& path) {
  // RGB888 gives three bytes per pixel in R, G, B order, as P6 expects. Rows are written one by
  // one at exactly width × 3 bytes, because scanlines may be padded.
  const QImage img = src.convertToFormat(QImage::Format_RGB888);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(QStringLiteral("P6\n%1 %2\n255\n").arg(img.width()).arg(img.height()).toLatin1());
  for (int y = 0; y < img.height(); ++y) {
    f.write(reinterpret_cast<const char*>(img.constScanLine(y)), qint64(img.width()) * 3);
  }
  // Success is judged once, from the file's error state after all the writes.
  return f.error() == QFile::NoError;
}

int runEncode(const QString& outDir, int iterations) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 1;
  const QSize screenSize = screen->geometry().size();
  // The generated desktop is shown full-screen and without a frame, then settle(800) gives it time
  // to appear before any capture.
  QLabel desktop;
  desktop.setWindowFlags(Qt::FramelessWindowHint);
  desktop.setPixmap(QPixmap::fromImage(makeDesktop(screenSize)));
  desktop.setGeometry(screen->geometry());
  desktop.show();
  settle(800);

  auto capture = platform::SystemScreenCapture();
  const std::optional<QRect> display = capture->mainDisplay();
  if (!display) return 1;
  const QSize frameSize = support::FrameSize(display->size());
  std::printf("screen %dx%d\nframe %dx%d\n", screenSize.width(), screenSize.height(), frameSize.width(),
              frameSize.height());

  std::vector<double> total, grab, scale, jpeg, base64;
  size_t jpegBytes = 0, textBytes = 0;
  QImage scaled;
  // Each iteration first times the app's combined path, then repeats the steps one by one on a
  // native-size screen grab. Medians are reported for each list.
  for (int i = 0; i < iterations; ++i) {
    // The app's path as the controller runs it: capture with scaling, then
    // JPEG and Base64.
    QElapsedTimer t;
    t.start();
    const QImage frame = capture->grab(frameSize);
    const std::optional<std::string> text = support::EncodeFrame(frame);
    total.push_back(double(t.nsecsElapsed()) / 1e6);
    if (!text) return 1;
    textBytes = text->size();

    // The same steps one by one.
    t.restart();
    // grabWindow(0) takes the whole screen at full size, while capture->grab above already returns
    // the scaled frame.
    const QImage shot = screen->grabWindow(0).toImage();
    grab.push_back(double(t.nsecsElapsed()) / 1e6);
    t.restart();
    scaled = shot.scaled(frameSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scale.push_back(double(t.nsecsElapsed()) / 1e6);
    t.restart();
    const std::string bytes = support::EncodeJpeg(scaled, support::kFrameQuality);
    jpeg.push_back(double(t.nsecsElapsed()) / 1e6);
    jpegBytes = bytes.size();
    t.restart();
    const std::string b64 = tavrin::Base64Std(bytes);
    base64.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  std::printf("total_ms %.2f\ngrab_ms %.2f\nscale_ms %.2f\njpeg_ms %.2f\nbase64_ms %.2f\n", median(total),
              median(grab), median(scale), median(jpeg), median(base64));
  std::printf("jpeg_bytes %zu\ntext_bytes %zu\n", jpegBytes, textBytes);
  // The last scaled frame is written both as PPM and as the app's JPEG, so an external encoder can
  // be compared on the same pixels.
  if (!writePPM(scaled, outDir + QStringLiteral("/frame.ppm"))) return 1;
  QFile ours(outDir + QStringLiteral("/ours.jpg"));
  if (!ours.open(QIODevice::WriteOnly)) return 1;
  const std::string bytes = support::EncodeJpeg(scaled, support::kFrameQuality);
  ours.write(bytes.data(), qint64(bytes.size()));
  return 0;
}

// ---- stream: the real controller against the relay ----

class CountingCapture : public platform::ScreenCapture {
 public:
  // Wraps the real capture and counts every grab, so the frames the controller sends can be
  // counted. It always reports access as granted, so no permission step intervenes.
  explicit CountingCapture(std::shared_ptr<platform::ScreenCapture> inner) : inner_(std::move(inner)) {}
  bool allowed() override { return true; }
  bool requestAccess() override { return true; }
  std::optional<QRect> mainDisplay() override { return inner_->mainDisplay(); }
  QImage grab(QSize size) override {
    ++frames;
    return inner_->grab(size);
  }
  // Read by runStream before and after the measured window; the difference is the frame count.
  int frames = 0;

 private:
  std::shared_ptr<platform::ScreenCapture> inner_;
};

// Reports input as trusted and drops every event, so nothing reaches the machine.
class NoInput : public platform::InputInjector {
 public:
  bool trusted(bool) override { return true; }
  void post(const platform::InputAction&) override {}
};

// A panel that shows nothing, so the session runs with no visible UI.
class NoPanel : public support::SupportPanel {
 public:
  void present() override {}
  void dismiss() override {}
};

// The sequence is: show the desktop, start the controller, wait for an invitation, allow it, wait
// for the session to become accepted, then count grabs over a fixed window.
int runStream(const QString& desktopFile, int seconds, int tickMs) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 1;
  QLabel desktop;
  desktop.setWindowFlags(Qt::FramelessWindowHint);
  desktop.setPixmap(QPixmap::fromImage(makeDesktop(screen->geometry().size())));
  desktop.setGeometry(screen->geometry());
  desktop.show();
  settle(800);

  auto capture = std::make_shared<CountingCapture>(platform::SystemScreenCapture());
  support::RemoteSupportController::Options o;
  o.desktopFile = desktopFile;
  o.capture = capture;
  o.input = std::make_shared<NoInput>();
  o.session = platform::SystemSessionMonitor();
  o.makePanel = [](support::SupportModel&, std::function<void()>) { return std::make_unique<NoPanel>(); };
  o.tickMs = tickMs;
  support::RemoteSupportController controller(o);
  controller.start();
  QElapsedTimer wait;
  wait.start();
  while (!controller.presentedID() && wait.elapsed() < 30000) settle(20);
  if (!controller.presentedID()) {
    std::fprintf(stderr, "no invitation in %s\n", qPrintable(desktopFile));
    return 1;
  }
  controller.allow();
  while (!controller.accepted() && wait.elapsed() < 60000) settle(5);
  if (!controller.accepted()) {
    std::fprintf(stderr, "the session did not become active\n");
    return 1;
  }
  const int before = capture->frames;
  QElapsedTimer t;
  t.start();
  // The controller keeps ticking inside this event loop for the whole measured window.
  settle(seconds * 1000);
  const double elapsed = double(t.elapsed()) / 1000.0;
  const int sent = capture->frames - before;
  const bool still = controller.accepted();
  controller.shutdown();
  settle(300);
  // For example, 300 frames in 10.00 s print fps 30.00 and ms_per_frame 33.3. ms_per_frame is 0
  // when no frame was sent.
  std::printf("tick_ms %d\nframes %d\nseconds %.2f\nfps %.2f\nms_per_frame %.1f\nstill_active %s\n", tickMs, sent,
              elapsed, sent / elapsed, sent > 0 ? elapsed * 1000.0 / sent : 0.0, still ? "yes" : "no");
  // Fails if the session stopped being accepted during the measurement.
  return still ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // QApplication must exist before screens and widgets are used. encode defaults to 30 iterations.
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() >= 3 && args[1] == QStringLiteral("encode")) {
    return runEncode(args[2], args.size() >= 4 ? args[3].toInt() : 30);
  }
  if (args.size() >= 5 && args[1] == QStringLiteral("stream")) {
    return runStream(args[2], args[3].toInt(), args[4].toInt());
  }
  std::fprintf(stderr,
               "usage: frame_encode_bench encode OUT_DIR [ITERATIONS]\n"
               "       frame_encode_bench stream DESKTOP_FILE SECONDS TICK_MS\n");
  return 2;
}
