#pragma once
// The lock screen's three symbols, drawn by the app itself and named after
// the system symbols they stand for: "lock.shield.fill", "delete.left" and
// "arrow.right". An unknown name gives an empty pixmap.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace tavrin::app::lock {

QPixmap LockGlyph(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 2.0);

}  // namespace tavrin::app::lock
