/*
 * Tests the branding helpers in process: font registration with and without the bundled files, the
 * mapping from weight to face, the colour values and the exact style sheet text. Font checks go
 * through QFontInfo, so they see the family Qt actually resolved rather than the one requested.
 */
#include "app/shell/branding.h"

#include <QFile>
#include <QFontDatabase>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tavrin::app::shell {
namespace {

// A folder that does not exist must still yield a font of the requested pixel size with some
// resolved family.
TEST(BrandingTest, MissingFontsFallBackSilently) {
  registerBrandFonts(QStringLiteral("/nonexistent/fonts"));
  QFont f = tavrinFont(15, QFont::Normal);
  EXPECT_EQ(f.pixelSize(), 15);
  EXPECT_FALSE(QFontInfo(f).family().isEmpty());
}

TEST(BrandingTest, EmbeddedFontsRegister) {
  // The test is skipped, not failed, when the Qt resource holds no Regular face.
  if (!QFile::exists(QStringLiteral(":/fonts/HankenGrotesk-Regular.ttf"))) {
    GTEST_SKIP() << "the brand fonts were not present when the build was configured";
  }
  registerBrandFonts();
  EXPECT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(kBrandFamily)));
  EXPECT_EQ(QFontInfo(tavrinFont(14, QFont::DemiBold)).family(), QString::fromLatin1(kBrandFamily));
}

// Light, Black and ExtraBold have no face of their own and come back as Normal.
TEST(BrandingTest, WeightsMapToTheFourFaces) {
  struct Case {
    QFont::Weight in, want;
  } cases[] = {{QFont::Bold, QFont::Bold},       {QFont::DemiBold, QFont::DemiBold},
               {QFont::Medium, QFont::Medium},   {QFont::Normal, QFont::Normal},
               {QFont::Light, QFont::Normal},    {QFont::Black, QFont::Normal},
               {QFont::ExtraBold, QFont::Normal}};
  for (const auto& c : cases) EXPECT_EQ(tavrinFont(12, c.in).weight(), c.want) << int(c.in);
}

TEST(BrandingTest, Colours) {
  EXPECT_EQ(terracotta(), QColor::fromRgbF(0.84, 0.29, 0.27));
  BrandColors light = Colors(Appearance::kLight), dark = Colors(Appearance::kDark);
  EXPECT_EQ(light.accent, terracotta());
  EXPECT_EQ(dark.accent, QColor::fromRgbF(0.94, 0.54, 0.48));
  EXPECT_EQ(light.secondary, QColor::fromRgbF(0.4, 0.4, 0.42));
  EXPECT_EQ(dark.secondary, QColor::fromRgbF(0.7, 0.74, 0.8));
  EXPECT_EQ(light.connectedDot, dark.connectedDot);
  EXPECT_EQ(light.connectedDot, QColor::fromRgbF(0.24, 0.65, 0.46));
  EXPECT_EQ(dark.windowBackground, QColor::fromRgbF(0.72, 0.32, 0.23));
}

TEST(BrandingTest, ButtonStyle) {
  QString prominent = BrandButtonStyle(true).styleSheet();
  QString plain = BrandButtonStyle(false).styleSheet();
  for (const QString& s : {prominent, plain}) {
    EXPECT_TRUE(s.contains(QStringLiteral("padding: 12px 20px"))) << s.toStdString();
    EXPECT_TRUE(s.contains(QStringLiteral("border-radius: 9px"))) << s.toStdString();
  }
  // The expected text relies on css rounding terracotta to 214, 74, 69 and printing alpha with
  // three decimals.
  EXPECT_TRUE(prominent.contains(QStringLiteral("color: rgba(255, 255, 255, 1.000); background-color: rgba(214, 74, 69, 1.000)")));
  EXPECT_TRUE(prominent.contains(QStringLiteral(":pressed { color: rgba(255, 255, 255, 0.720); background-color: rgba(214, 74, 69, 0.720)")));
  EXPECT_TRUE(plain.contains(QStringLiteral("color: rgba(214, 74, 69, 1.000); background-color: rgba(214, 74, 69, 0.090)")));
  QPushButton b(QStringLiteral("Cancel"));
  // apply is checked on a real button: the font comes from tavrinFont(14, DemiBold), and a plain
  // style stores false.
  BrandButtonStyle(false).apply(&b);
  EXPECT_EQ(b.font().weight(), QFont::DemiBold);
  EXPECT_EQ(b.font().pixelSize(), 14);
  EXPECT_FALSE(b.property("prominent").toBool());
}

}  // namespace
}  // namespace tavrin::app::shell
