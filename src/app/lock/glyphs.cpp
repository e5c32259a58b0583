#include "app/lock/glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace tavrin::app::lock {

QPixmap LockGlyph(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
  QPixmap pm(QSize(size, size) * devicePixelRatio);
  pm.setDevicePixelRatio(devicePixelRatio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPen pen(color, qMax<qreal>(1.5, s / 11.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (name == QLatin1String("lock.shield.fill")) {
    // A filled shield with the padlock cut out of it.
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.04);
    shield.cubicTo(s * 0.66, s * 0.14, s * 0.80, s * 0.17, s * 0.92, s * 0.18);
    shield.lineTo(s * 0.92, s * 0.48);
    shield.cubicTo(s * 0.92, s * 0.74, s * 0.72, s * 0.88, s * 0.5, s * 0.97);
    shield.cubicTo(s * 0.28, s * 0.88, s * 0.08, s * 0.74, s * 0.08, s * 0.48);
    shield.lineTo(s * 0.08, s * 0.18);
    shield.cubicTo(s * 0.20, s * 0.17, s * 0.34, s * 0.14, s * 0.5, s * 0.04);
    shield.closeSubpath();
    QPainterPath padlock;
    padlock.addRoundedRect(QRectF(s * 0.33, s * 0.44, s * 0.34, s * 0.26), s * 0.04, s * 0.04);
    QPainterPath shackle;
    shackle.addRoundedRect(QRectF(s * 0.38, s * 0.26, s * 0.24, s * 0.30), s * 0.12, s * 0.12);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(s * 0.43, s * 0.31, s * 0.14, s * 0.22), s * 0.07, s * 0.07);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(shield.subtracted(padlock.united(shackle.subtracted(inner))));
  } else if (name == QLatin1String("delete.left")) {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath tag;
    tag.moveTo(s * 0.30, s * 0.22);
    tag.lineTo(s * 0.90, s * 0.22);
    tag.lineTo(s * 0.90, s * 0.78);
    tag.lineTo(s * 0.30, s * 0.78);
    tag.lineTo(s * 0.08, s * 0.5);
    tag.closeSubpath();
    p.drawPath(tag);
    p.drawLine(QPointF(s * 0.46, s * 0.38), QPointF(s * 0.70, s * 0.62));
    p.drawLine(QPointF(s * 0.70, s * 0.38), QPointF(s * 0.46, s * 0.62));
  } else if (name == QLatin1String("arrow.right")) {
    pen.setWidthF(qMax<qreal>(2.0, s / 8.0));
    p.setPen(pen);
    p.drawLine(QPointF(s * 0.14, s * 0.5), QPointF(s * 0.86, s * 0.5));
    p.drawLine(QPointF(s * 0.56, s * 0.20), QPointF(s * 0.86, s * 0.5));
    p.drawLine(QPointF(s * 0.56, s * 0.80), QPointF(s * 0.86, s * 0.5));
  } else {
    return QPixmap();
  }
  return pm;
}

}  // namespace tavrin::app::lock
