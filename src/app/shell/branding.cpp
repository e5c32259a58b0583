/*
 * Builds the app's brand colours, fonts and button style sheet. Colors picks the values for an
 * appearance, and tavrinFont narrows any weight to the faces registerBrandFonts adds.
 * BrandButtonStyle writes one Qt style sheet from terracotta through css and applies it with the
 * matching font.
 */
#include "app/shell/branding.h"

#include <QFile>
#include <QFontDatabase>
#include <QPushButton>

namespace tavrin::app::shell {

namespace {

QColor rgbF(double r, double g, double b, double a = 1.0) { return QColor::fromRgbF(r, g, b, a); }

// Channels come out as 0–255 integers, and alpha is multiplied by opacity and printed with three
// decimals. Terracotta at 0.09 gives "rgba(214, 74, 69, 0.090)".
QString css(const QColor& c, double opacity = 1.0) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(QString::number(c.alphaF() * opacity, 'f', 3));
}

}  // namespace

QColor terracotta() { return rgbF(0.84, 0.29, 0.27); }

BrandColors Colors(Appearance appearance) {
  BrandColors c;
  bool dark = appearance == Appearance::kDark;
  c.accent = dark ? rgbF(0.94, 0.54, 0.48) : terracotta();
  c.secondary = dark ? rgbF(0.7, 0.74, 0.8) : rgbF(0.4, 0.4, 0.42);
  // The dot and the window background are the same in both appearances.
  c.connectedDot = rgbF(0.24, 0.65, 0.46);
  c.windowBackground = rgbF(0.72, 0.32, 0.23);
  return c;
}

void registerBrandFonts(const QString& dir) {
  for (const char* style : {"Regular", "Medium", "SemiBold", "Bold"}) {
    QString path = dir + QStringLiteral("/HankenGrotesk-") + QLatin1String(style) +
                   QStringLiteral(".ttf");
    if (!QFile::exists(path)) continue;
    QFontDatabase::addApplicationFont(path);
  }
}

QFont tavrinFont(qreal size, QFont::Weight weight) {
  QFont f(QString::fromLatin1(kBrandFamily));
  QFont::Weight face = QFont::Normal;
  if (weight == QFont::Bold || weight == QFont::DemiBold || weight == QFont::Medium) face = weight;
  f.setWeight(face);
  // The size is rounded and kept at 1 or more, so 0.3 gives 1 px.
  f.setPixelSize(qMax(1, qRound(size)));
  return f;
}

QString BrandButtonStyle::styleSheet() const {
  QColor t = terracotta();
  QColor text = prominent_ ? QColor(Qt::white) : t;
  QColor fill = t;
  // The pressed and disabled states scale both the text and fill alpha, by 0.72 and 0.45. A plain
  // button's pressed fill is 0.09 × 0.72 = 0.0648, written as 0.065.
  double fillOpacity = prominent_ ? 1.0 : 0.09;
  return QStringLiteral(
             "QPushButton { color: %1; background-color: %2; border: none; border-radius: 9px;"
             " padding: 12px 20px; }"
             "QPushButton:pressed { color: %3; background-color: %4; }"
             "QPushButton:disabled { color: %5; background-color: %6; }")
      .arg(css(text), css(fill, fillOpacity), css(text, 0.72), css(fill, fillOpacity * 0.72),
           css(text, 0.45), css(fill, fillOpacity * 0.45));
}

void BrandButtonStyle::apply(QPushButton* button) const {
  button->setStyleSheet(styleSheet());
  button->setFont(tavrinFont(14, QFont::DemiBold));
  button->setCursor(Qt::PointingHandCursor);
  // Prominence is also stored as a dynamic property on the button.
  button->setProperty("prominent", prominent_);
}

}  // namespace tavrin::app::shell
