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

// The floating panel "Tavrin · Remote support", 488 x 330, holding a view.
std::unique_ptr<SupportPanel> MakeSupportPanel(SupportModel& model, std::function<void()> shouldClose);

// The restart notice as a modal informational alert with "Got it".
void ShowRestartNotice(const QString& application);

}  // namespace tavrin::app::support
