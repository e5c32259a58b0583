#pragma once
// The shared look of the app's windows: the brand typeface, the accent colour
// and its light and dark variants, and the button style.

#include <QColor>
#include <QFont>
#include <QString>

class QPushButton;

namespace tavrin::app::shell {

// The brand accent, sRGB (0.84, 0.29, 0.27).
QColor terracotta();

enum class Appearance { kLight, kDark };

struct BrandColors {
  QColor accent;            // icons, the error line, the drop zone tint, the status dot
  QColor secondary;         // secondary text
  QColor connectedDot;      // the status dot while connected
  QColor windowBackground;  // the setup window behind its content
};
BrandColors Colors(Appearance appearance);

// Registers the four Hanken Grotesk faces ("HankenGrotesk-Regular.ttf",
// "-Medium", "-SemiBold", "-Bold") found in dir for this process. A missing
// file is skipped and a failed registration ignored: text then falls back to
// the system font.
void registerBrandFonts(const QString& dir = QStringLiteral(":/fonts"));

// The brand face for a weight (bold, semibold and medium have their own
// faces; every other weight uses Regular) at a fixed size in logical pixels.
QFont tavrinFont(qreal size, QFont::Weight weight);

// The family name the brand faces register under.
inline constexpr const char* kBrandFamily = "Hanken Grotesk";

// The brand button: 14 semibold label, padding 20 left and right and 12 top
// and bottom, corner radius 9; white on terracotta when prominent, terracotta
// on a 9 % terracotta tint otherwise; 72 % opacity while pressed.
class BrandButtonStyle {
 public:
  explicit BrandButtonStyle(bool prominent = true) : prominent_(prominent) {}
  bool prominent() const { return prominent_; }
  QString styleSheet() const;
  void apply(QPushButton* button) const;

 private:
  bool prominent_;
};

}  // namespace tavrin::app::shell
