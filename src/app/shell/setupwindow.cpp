#include "app/shell/setupwindow.h"

#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "app/setup/setupview.h"
#include "app/shell/branding.h"

namespace tavrin::app::shell {

SetupWindow::SetupWindow(AgentModel* model, const QString& iconPath, const QString& backgroundPath)
    : QWidget(nullptr) {
  setObjectName(QStringLiteral("setupWindow"));
  setWindowTitle(QStringLiteral("Tavrin Agent"));
  resize(680, 760);
  setMinimumSize(580, 620);
  // Seen while the content loads.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Colors(Appearance::kLight).windowBackground);
  setPalette(pal);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new setup::SetupView(model, this, iconPath, backgroundPath);
  layout->addWidget(view_);
}

void SetupWindow::centreOnScreen() {
  QScreen* s = screen();
  if (s == nullptr) return;
  QRect area = s->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void SetupWindow::closeEvent(QCloseEvent* e) {
  // The window lives as long as the app; closing only hides it.
  hide();
  e->ignore();
}

}  // namespace tavrin::app::shell
