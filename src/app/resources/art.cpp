// Draws the app's two images, TavrinIcon.png and LoginBackground.png, at build
// time. They are ours: plain shapes and gradients in the brand colours.
//
// usage: tavrin-app-art <output folder>

#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// Brand colours as fractions of full intensity; the icon uses kWarm and a darkened kTerracotta,
// and the background adds kDeep.
const QColor kTerracotta = QColor::fromRgbF(0.84, 0.29, 0.27);
const QColor kDeep = QColor::fromRgbF(0.55, 0.17, 0.15);
const QColor kWarm = QColor::fromRgbF(0.93, 0.47, 0.36);

// The icon is drawn on a transparent premultiplied canvas, so the corners outside the rounded tile
// stay see-through in the PNG.
QImage drawIcon(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QLinearGradient fill(0, 0, s, s);
  fill.setColorAt(0, kWarm);
  fill.setColorAt(1, kTerracotta.darker(115));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  // The tile is inset 4% on each side with a corner radius of 22% of the side; at 256 pixels it
  // starts at 10.24, is 235.52 wide and has a radius of 56.32.
  p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.22, s * 0.22);
  // A "T" whose stem ends in a small shield point.
  p.setBrush(Qt::white);
  // The crossbar spans 0.22 to 0.78 across and 0.24 to 0.38 down; its radius of 0.07 is half its
  // height, so both ends are fully round.
  p.drawRoundedRect(QRectF(s * 0.22, s * 0.24, s * 0.56, s * 0.14), s * 0.07, s * 0.07);
  QPainterPath stem;
  // The stem starts at 0.34, above the crossbar's bottom edge at 0.38, so the two white shapes
  // overlap and leave no seam.
  stem.moveTo(s * 0.42, s * 0.34);
  stem.lineTo(s * 0.58, s * 0.34);
  stem.lineTo(s * 0.58, s * 0.66);
  // Two quadratic curves meet at (0.50, 0.80) and form the point below the straight sides.
  stem.quadTo(s * 0.58, s * 0.74, s * 0.50, s * 0.80);
  stem.quadTo(s * 0.42, s * 0.74, s * 0.42, s * 0.66);
  stem.closeSubpath();
  p.drawPath(stem);
  return img;
}

// RGB32 has no alpha channel; the base gradient covers every pixel, so the image needs no fill
// first.
QImage drawBackground(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient base(0, 0, w, h);
  base.setColorAt(0, kWarm);
  base.setColorAt(0.45, kTerracotta);
  base.setColorAt(1, kDeep);
  p.fillRect(img.rect(), base);
  // Each glow fades from col at its centre to the same colour at alpha zero at radius r; col is
  // taken by value, so setAlpha leaves the caller's colour untouched.
  auto glow = [&](QPointF c, qreal r, QColor col) {
    QRadialGradient g(c, r);
    g.setColorAt(0, col);
    col.setAlpha(0);
    g.setColorAt(1, col);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, r, r);
  };
  glow(QPointF(w * 0.85, h * 0.12), w * 0.55, QColor(255, 214, 170, 70));
  glow(QPointF(w * 0.05, h * 0.95), w * 0.65, QColor(90, 20, 20, 90));
  // Soft arcs in the lower half.
  p.setBrush(Qt::NoBrush);
  // Four circles share a centre just past the bottom-right corner; radii grow from 0.5w to 1.04w
  // while alpha drops 18, 15, 12, 9, so the outer arcs are fainter.
  for (int i = 0; i < 4; ++i) {
    p.setPen(QPen(QColor(255, 255, 255, 18 - i * 3), 2));
    qreal r = w * (0.5 + i * 0.18);
    p.drawEllipse(QPointF(w * 1.05, h * 1.05), r, r);
  }
  return img;
}

}  // namespace

// Exit codes: 2 for wrong usage, 1 if the folder cannot be made or either image cannot be saved, 0
// otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-app-art <output folder>\n");
    return 2;
  }
  QDir out(QString::fromLocal8Bit(argv[1]));
  // mkpath(".") creates the output folder and any missing parents, and succeeds if the folder
  // already exists.
  if (!out.mkpath(QStringLiteral("."))) return 1;
  if (!drawIcon(256).save(out.filePath(QStringLiteral("TavrinIcon.png")))) return 1;
  if (!drawBackground(680, 760).save(out.filePath(QStringLiteral("LoginBackground.png")))) return 1;
  return 0;
}
