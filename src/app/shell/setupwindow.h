#pragma once
// The setup window: 680 × 760 at first, at least 580 × 620, titled
// "Tavrin Agent", brand-red behind its content. Closing only hides it; the
// same window is shown again on request.

#include <QWidget>

namespace tavrin::app::setup {
class SetupView;
}

namespace tavrin::app::shell {

class AgentModel;

class SetupWindow : public QWidget {
  Q_OBJECT

 public:
  SetupWindow(AgentModel* model, const QString& iconPath, const QString& backgroundPath);
  setup::SetupView* view() const { return view_; }
  void centreOnScreen();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  setup::SetupView* view_;
};

}  // namespace tavrin::app::shell
