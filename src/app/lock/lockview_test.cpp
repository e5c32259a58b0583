/*
 * Drives LockView through its children, found by object name. The submit function records each PIN
 * and keeps the completion callback, so each test decides when and how a request ends. Tests click
 * keypad buttons, type or paste into the hidden field, and read the view's getters, the dots and
 * the status label. Calling the kept callback runs finish at once, so each check right after it
 * sees the finished state.
 */
#include "app/lock/lockview.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/lock/glyphs.h"
#include "app/lock/locktestsupport.h"

namespace tavrin::app::lock {
namespace {

using namespace std::chrono_literals;
using testing::Pump;
using testing::WaitFor;

class LockViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty background path means no image is loaded.
    view = std::make_unique<LockView>(
        QString(),
        [this](const QString& pin, std::function<void(bool)> done) {
          submitted << pin;
          pending = std::move(done);
        },
        QString());
    view->resize(1024, 900);
    view->show();
  }
  template <class T>
  T* child(const char* name) {
    // A missing child fails the test with its name in the message.
    T* w = view->findChild<T*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLineEdit* field() { return child<QLineEdit>("pinField"); }
  PinDots* dots() { return child<PinDots>("pinDots"); }
  QPushButton* go() { return child<QPushButton>("keyGo"); }
  QString status() { return child<QLabel>("status")->text(); }
  void keypad(const QString& keys) {
    // Each character picks the button named "key" plus that character, so only digits work here;
    // delete and go are clicked directly.
    for (QChar k : keys) QTest::mouseClick(child<QPushButton>(qPrintable(QStringLiteral("key") + k)), Qt::LeftButton);
  }
  double goOpacity() { return static_cast<QGraphicsOpacityEffect*>(go()->graphicsEffect())->opacity(); }

  std::unique_ptr<LockView> view;
  QStringList submitted;
  // Holds the latest request's completion; calling it with true or false plays the answer.
  std::function<void(bool)> pending;
};

TEST_F(LockViewTest, TextsAndInitialState) {
  EXPECT_EQ(child<QLabel>("title")->text(), QStringLiteral("This device is managed and locked"));
  EXPECT_EQ(child<QLabel>("message")->text(), QStringLiteral("Contact your IT administrator for an unlock PIN."));
  EXPECT_EQ(child<QLabel>("prompt")->text(), QStringLiteral("Enter unlock PIN"));
  EXPECT_EQ(child<QLabel>("footer")->text(),
            QStringLiteral("Tavrin Agent \u00b7 Your administrator can also unlock this device remotely."));
  EXPECT_EQ(status(), QStringLiteral(" "));
  EXPECT_EQ(dots()->circles(), 6);
  EXPECT_EQ(dots()->accessibleName(), QStringLiteral("Unlock PIN, 0 digits entered"));
  EXPECT_EQ(child<QPushButton>("keyDelete")->accessibleName(), QStringLiteral("Delete"));
  EXPECT_EQ(go()->accessibleName(), QStringLiteral("Unlock"));
  EXPECT_EQ(child<QPushButton>("key7")->accessibleName(), QStringLiteral("7"));
  EXPECT_FALSE(go()->isEnabled());
  EXPECT_DOUBLE_EQ(goOpacity(), 0.4);
  EXPECT_EQ(field()->echoMode(), QLineEdit::Password);
  // Passes if the field becomes the application's focus widget within two seconds, or is at least
  // the view's focus widget.
  EXPECT_TRUE(WaitFor([&] { return field()->hasFocus() || QApplication::focusWidget() == field(); }, 2s) ||
              view->focusWidget() == field());
  // Each of the three glyph names the view uses must draw a non-null pixmap.
  for (const char* s : {"lock.shield.fill", "delete.left", "arrow.right"}) {
    EXPECT_FALSE(LockGlyph(QLatin1String(s), 20, Qt::white).isNull()) << s;
  }
}

TEST_F(LockViewTest, KeyboardKeepsOnlyTwelveAsciiDigits) {
  struct Case {
    QString typed, kept;
  } cases[] = {
      {QStringLiteral("12a34"), QStringLiteral("1234")},
      {QStringLiteral("12345678901234567890"), QStringLiteral("123456789012")},
      {QStringLiteral("\u0663\u0664 5-6"), QStringLiteral("56")},  // other scripts' digits are dropped
  };
  for (const auto& c : cases) {
    // Each paste starts from an empty field, so the kept text is exactly the filtered paste.
    field()->clear();
    field()->setText(c.typed);  // a paste
    EXPECT_EQ(view->pin(), c.kept) << c.typed.toStdString();
    EXPECT_EQ(field()->text(), c.kept);
  }
  field()->clear();
  // keyClicks sends one key at a time, so the letter is rejected on its own keystroke.
  QTest::keyClicks(field(), QStringLiteral("12a34"));
  EXPECT_EQ(view->pin(), QStringLiteral("1234"));
  EXPECT_EQ(dots()->digits(), 4);
}

TEST_F(LockViewTest, GoNeedsSixDigitsAndTwelveIsTheMost) {
  // Five digits leave go disabled and dimmed, and Return then submits nothing either.
  keypad(QStringLiteral("12345"));
  EXPECT_FALSE(go()->isEnabled());
  EXPECT_DOUBLE_EQ(goOpacity(), 0.4);
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_TRUE(submitted.isEmpty());
  keypad(QStringLiteral("6"));
  EXPECT_TRUE(go()->isEnabled());
  EXPECT_DOUBLE_EQ(goOpacity(), 1.0);
  // That makes thirteen digits; the last one is ignored, and twelve filled circles show.
  keypad(QStringLiteral("7890123"));
  EXPECT_EQ(view->pin(), QStringLiteral("123456789012"));
  EXPECT_EQ(dots()->circles(), 12);
  EXPECT_EQ(dots()->digits(), 12);
  EXPECT_EQ(dots()->accessibleName(), QStringLiteral("Unlock PIN, 12 digits entered"));
  QTest::mouseClick(child<QPushButton>("keyDelete"), Qt::LeftButton);
  EXPECT_EQ(view->pin(), QStringLiteral("12345678901"));
}

TEST_F(LockViewTest, ARefusalClearsThePinShakesAndShowsTheSentence) {
  keypad(QStringLiteral("123456"));
  QTest::mouseClick(go(), Qt::LeftButton);
  ASSERT_EQ(submitted, QStringList{QStringLiteral("123456")});

  // In flight: one request only, everything disabled.
  EXPECT_TRUE(view->busy());
  EXPECT_EQ(status(), QStringLiteral("Checking\u2026"));
  EXPECT_FALSE(field()->isEnabled());
  EXPECT_FALSE(child<QPushButton>("key1")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("keyDelete")->isEnabled());
  EXPECT_FALSE(go()->isEnabled());
  // While busy, both a direct unlock and Return are ignored, so only one PIN is submitted.
  view->unlock();
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(submitted.size(), 1);

  // A refusal: finish runs at once, clearing the PIN and starting the shake.
  pending(false);
  EXPECT_FALSE(view->busy());
  EXPECT_TRUE(view->failed());
  EXPECT_TRUE(view->pin().isEmpty());
  EXPECT_TRUE(field()->text().isEmpty());
  EXPECT_EQ(status(), QStringLiteral("PIN not accepted. Wait a moment and try again, or contact IT."));
  EXPECT_TRUE(view->shake());
  // The shake ends only through its 350 ms timer, which WaitFor lets fire by pumping events.
  EXPECT_TRUE(WaitFor([&] { return !view->shake(); }, 5s));
  EXPECT_EQ(dots()->offset(), 0);

  // Delete does not clear the refusal; a digit does.
  QTest::mouseClick(child<QPushButton>("keyDelete"), Qt::LeftButton);
  // Delete on the already empty PIN changes nothing, so the refusal stays.
  EXPECT_TRUE(view->failed());
  keypad(QStringLiteral("4"));
  EXPECT_FALSE(view->failed());
  EXPECT_EQ(status(), QStringLiteral(" "));

  // Typed digits clear it too.
  keypad(QStringLiteral("00000"));
  // "4" plus "00000" makes six digits, so Return submits.
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 2);
  pending(false);
  EXPECT_TRUE(view->failed());
  // This digit arrives through the field, so fieldChanged clears the refusal.
  QTest::keyClicks(field(), QStringLiteral("9"));
  EXPECT_FALSE(view->failed());
}

TEST_F(LockViewTest, AnAcceptedPinLeavesAnEmptyQuietView) {
  keypad(QStringLiteral("654321"));
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 1);
  // An acceptance leaves no refusal, no shake and a blank status.
  pending(true);
  EXPECT_FALSE(view->busy());
  EXPECT_FALSE(view->failed());
  EXPECT_FALSE(view->shake());
  EXPECT_TRUE(view->pin().isEmpty());
  EXPECT_EQ(status(), QStringLiteral(" "));
}

TEST_F(LockViewTest, LongMessagesWrapAndAreNeverCut) {
  QString text;
  for (int i = 0; i < 40; ++i) text += QStringLiteral("This computer was locked by your administrator. ");
  // Builds its own view with a 40-sentence message and a submit function that never answers.
  LockView v(text, [](const QString&, std::function<void(bool)>) {}, QString());
  v.resize(1024, 1400);
  v.show();
  auto* message = v.findChild<QLabel*>(QStringLiteral("message"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), text);
  EXPECT_TRUE(message->wordWrap());
  EXPECT_LE(message->width(), 680);
  // fitMessage's minimum height keeps the label at least as tall as its wrapped text needs at its
  // width.
  EXPECT_GE(message->height(), message->heightForWidth(message->width()));
}

}  // namespace
}  // namespace tavrin::app::lock
