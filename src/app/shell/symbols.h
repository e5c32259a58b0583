#pragma once
// Small line symbols drawn by the app itself, named after the system symbols
// they stand for: "square.and.arrow.down", "exclamationmark.circle",
// "desktopcomputer", "display", "person.crop.circle.badge.checkmark". An
// unknown name gives an empty pixmap.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace tavrin::app::shell {

QPixmap Symbol(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 2.0);

}  // namespace tavrin::app::shell
