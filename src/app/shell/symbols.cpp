#include "app/shell/symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace tavrin::app::shell {

QPixmap Symbol(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
  QPixmap pm(QSize(size, size) * devicePixelRatio);
  pm.setDevicePixelRatio(devicePixelRatio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPen pen(color, qMax<qreal>(1.5, s / 13.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == QLatin1String("square.and.arrow.down")) {
    QPainterPath tray;
    tray.moveTo(s * 0.32, s * 0.40);
    tray.lineTo(s * 0.18, s * 0.40);
    tray.lineTo(s * 0.18, s * 0.88);
    tray.lineTo(s * 0.82, s * 0.88);
    tray.lineTo(s * 0.82, s * 0.40);
    tray.lineTo(s * 0.68, s * 0.40);
    p.drawPath(tray);
    p.drawLine(QPointF(s * 0.5, s * 0.10), QPointF(s * 0.5, s * 0.66));
    p.drawLine(QPointF(s * 0.36, s * 0.52), QPointF(s * 0.5, s * 0.66));
    p.drawLine(QPointF(s * 0.64, s * 0.52), QPointF(s * 0.5, s * 0.66));
  } else if (name == QLatin1String("exclamationmark.circle")) {
    p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
    p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.56));
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(s * 0.5, s * 0.70), s * 0.06, s * 0.06);
  } else if (name == QLatin1String("desktopcomputer")) {
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.14, s * 0.84, s * 0.56), s * 0.06, s * 0.06);
    p.drawLine(QPointF(s * 0.5, s * 0.70), QPointF(s * 0.5, s * 0.84));
    p.drawLine(QPointF(s * 0.32, s * 0.86), QPointF(s * 0.68, s * 0.86));
  } else if (name == QLatin1String("display")) {
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.16, s * 0.88, s * 0.56), s * 0.06, s * 0.06);
    p.drawLine(QPointF(s * 0.5, s * 0.72), QPointF(s * 0.5, s * 0.84));
    p.drawLine(QPointF(s * 0.30, s * 0.86), QPointF(s * 0.70, s * 0.86));
  } else if (name == QLatin1String("person.crop.circle.badge.checkmark")) {
    const QRectF circle(s * 0.06, s * 0.06, s * 0.80, s * 0.80);
    p.drawEllipse(circle);
    QPainterPath clip;
    clip.addEllipse(circle);
    p.save();
    p.setClipPath(clip);
    p.drawEllipse(QPointF(s * 0.46, s * 0.36), s * 0.13, s * 0.13);
    p.drawEllipse(QRectF(s * 0.20, s * 0.58, s * 0.52, s * 0.40));
    p.restore();
    // The badge, cut out of the circle with a ring of background.
    const QPointF badge(s * 0.76, s * 0.76);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(badge, s * 0.25, s * 0.25);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(color);
    p.drawEllipse(badge, s * 0.20, s * 0.20);
    p.setPen(QPen(Qt::white, pen.widthF(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(badge + QPointF(-s * 0.09, 0));
    tick.lineTo(badge + QPointF(-s * 0.02, s * 0.07));
    tick.lineTo(badge + QPointF(s * 0.10, -s * 0.07));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  } else {
    return QPixmap();
  }
  return pm;
}

}  // namespace tavrin::app::shell
