// The consent panel's three faces as drawn.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/support/supportview.h"

namespace tavrin::app::support {
namespace {

// findChild searches recursively by objectName and returns null when nothing matches, which is why
// the assertion below comes before any use.
template <class W>
W* child(QWidget& v, const char* name) {
  return v.findChild<W*>(QString::fromLatin1(name));
}

TEST(SupportView, ThreeFaces) {
  SupportModel m;
  // The counters show which model callbacks the buttons actually reach.
  int allowed = 0, stopped = 0;
  m.allow = [&] { ++allowed; };
  m.stop = [&] { ++stopped; };
  // The technician is set before the view exists, so only the constructor's first refresh can have
  // drawn "Alex".
  m.setTechnician(QStringLiteral("Alex"));
  SupportView v(m);
  auto* title = child<QLabel>(v, "title");
  auto* sentence = child<QLabel>(v, "sentence");
  auto* error = child<QLabel>(v, "error");
  auto* stop = child<QPushButton>(v, "stopButton");
  auto* allow = child<QPushButton>(v, "allowButton");
  ASSERT_TRUE(title && sentence && error && stop && allow);
  EXPECT_EQ(child<QLabel>(v, "subtitle")->text(), QStringLiteral("Tavrin Support"));
  EXPECT_EQ(child<QLabel>(v, "note")->text(), NoteText());

  // Request face.
  EXPECT_EQ(title->text(), QStringLiteral("Remote support request"));
  EXPECT_EQ(sentence->text(), QStringLiteral("Alex is requesting permission to view your main display."));
  EXPECT_EQ(stop->text(), QStringLiteral("Decline"));
  EXPECT_EQ(allow->text(), QStringLiteral("Allow screen sharing"));
  // The view is never shown, so isVisible would always be false; isHidden reflects the explicit
  // setVisible calls that refresh makes.
  EXPECT_FALSE(allow->isHidden());
  EXPECT_TRUE(allow->isEnabled());
  EXPECT_TRUE(error->isHidden());
  EXPECT_FALSE(child<QLabel>(v, "symbol")->pixmap().isNull());
  allow->click();
  EXPECT_EQ(allowed, 1);

  // changed is delivered directly on the same thread, so refresh has already run when the next
  // line checks.
  m.setError(QStringLiteral("The main display is unavailable."));
  EXPECT_FALSE(error->isHidden());
  EXPECT_EQ(error->text(), QStringLiteral("The main display is unavailable."));

  // Connecting face: Allow is disabled, Decline still works.
  m.setMode(QStringLiteral("control"));
  // Control mode is set first, yet the label reads "Connecting…" because busy takes precedence
  // over mode.
  m.setBusy(true);
  EXPECT_EQ(allow->text(), QStringLiteral("Connecting\u2026"));
  EXPECT_FALSE(allow->isEnabled());
  // A click on a disabled button emits nothing, so the count stays at 1.
  allow->click();
  EXPECT_EQ(allowed, 1);
  stop->click();
  EXPECT_EQ(stopped, 1);

  // Sharing face: one button.
  m.setBusy(false);
  m.setError(QString());
  // Busy and error are cleared first, so the sharing face is checked on its own; active hides
  // Allow.
  m.setActive(true);
  EXPECT_EQ(title->text(), QStringLiteral("Your screen is being shared"));
  EXPECT_EQ(sentence->text(), QStringLiteral("Alex can see your main display and use your keyboard and mouse."));
  EXPECT_EQ(stop->text(), QStringLiteral("Stop sharing"));
  EXPECT_TRUE(allow->isHidden());
  EXPECT_EQ(child<QLabel>(v, "symbol")->property("symbolName").toString(), QStringLiteral("display"));
  EXPECT_FALSE(child<QLabel>(v, "symbol")->pixmap().isNull());
}

TEST(SupportView, RestartNoticeIsAnInformationalAlertWithOneButton) {
  auto box = MakeRestartNotice(QStringLiteral("Safari"));
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  EXPECT_EQ(box->text(), QStringLiteral("Restart when you\u2019re ready"));
  EXPECT_EQ(box->informativeText(),
            QStringLiteral("Safari was changed by your IT team and needs a restart. Save your work, then choose "
                           "Restart from the Apple menu. Tavrin will not restart your Mac automatically."));
  ASSERT_EQ(box->buttons().size(), 1);
  EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("Got it"));
}

TEST(SupportView, ClosingThePanelAsksTheController) {
  SupportModel m;
  int closes = 0;
  auto panel = MakeSupportPanel(m, [&] { ++closes; });
  panel->present();
  QWidget* window = nullptr;
  // The panel is found among the top-level windows by objectName, because the factory exposes only
  // the SupportPanel interface.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("supportPanel") && w->isVisible()) window = w;
  }
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrin \u00b7 Remote support"));
  EXPECT_EQ(window->size(), QSize(488, 330));
  // close runs closeEvent, which calls shouldClose exactly once.
  window->close();
  EXPECT_EQ(closes, 1);
  // The controller's own dismissal does not ask again.
  auto other = MakeSupportPanel(m, [&] { ++closes; });
  other->present();
  // dismiss sets dismissing before hiding, so the count stays at 1.
  other->dismiss();
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace tavrin::app::support
