#pragma once
// The consent panel's content (SupportView), the panel window around it, and
// the restart notice's alert. Widgets find their children by objectName:
// "symbol", "title", "subtitle", "sentence", "note", "error", "stopButton",
// "allowButton".

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/support/controller.h"
#include "app/support/supportmodel.h"

class QLabel;
class QMessageBox;
class QPushButton;

namespace tavrin::app::support {

class SupportView : public QWidget {
  Q_OBJECT

 public:
  explicit SupportView(SupportModel& model, QWidget* parent = nullptr);

  // Redraws every text and button from the model.
  void refresh();

 private:
  SupportModel& model_;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* sentence_;
  QLabel* error_;
  QPushButton* stop_;
  QPushButton* allow_;
};

// The floating panel window "Tavrin · Remote support", 488 x 330, holding a
// view. Closing it by its close button calls shouldClose (unless dismissing).
class SupportPanelWindow : public QWidget {
 public:
  SupportPanelWindow(SupportModel& model, std::function<void()> shouldClose);
  bool dismissing = false;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  std::function<void()> shouldClose_;
};

// The panel as the controller drives it.
std::unique_ptr<SupportPanel> MakeSupportPanel(SupportModel& model, std::function<void()> shouldClose);

// The restart notice: an informational alert with "Got it", not yet shown.
std::unique_ptr<QMessageBox> MakeRestartNotice(const QString& application);
// Shows it modally; returns once it is dismissed.
void ShowRestartNotice(const QString& application);

}  // namespace tavrin::app::support
