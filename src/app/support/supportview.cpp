/*
 * Builds the consent panel's widgets once, sends their clicks to the model's allow and stop
 * callbacks, and redraws everything from the model on each changed signal. SupportPanelWindow
 * wraps one view in a fixed-size tool window that stays on top, and it reports a close by the
 * person through shouldClose. WidgetPanel, returned by MakeSupportPanel, is the handle the
 * controller uses to present and dismiss that window. The restart notice is a message box built
 * here, and CreateRemoteSupport hands the system platform services and these factories to the
 * controller.
 */
#include "app/support/supportview.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/platform/inputinjector.h"
#include "app/platform/screencapture.h"
#include "app/platform/sessionmonitor.h"
#include "app/shell/branding.h"
#include "app/shell/symbols.h"

namespace tavrin::app::support {

SupportView::SupportView(SupportModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("supportView"));
  // 440 of content plus 24 of margin on each side gives 488, the panel window's fixed width.
  setFixedWidth(440 + 2 * 24);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFont(shell::tavrinFont(14, QFont::Normal));
  const shell::BrandColors colors = shell::Colors(shell::Appearance::kLight);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);

  auto* header = new QHBoxLayout;
  symbol_ = new QLabel(this);
  symbol_->setObjectName(QStringLiteral("symbol"));
  header->addWidget(symbol_, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("title"));
  title_->setFont(shell::tavrinFont(22, QFont::DemiBold));
  auto* subtitle = new QLabel(QStringLiteral("Tavrin Support"), this);
  subtitle->setObjectName(QStringLiteral("subtitle"));
  subtitle->setStyleSheet(QStringLiteral("color: %1").arg(colors.secondary.name()));
  titles->addWidget(title_);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  column->addLayout(header);

  sentence_ = new QLabel(this);
  sentence_->setObjectName(QStringLiteral("sentence"));
  sentence_->setWordWrap(true);
  column->addWidget(sentence_);

  auto* note = new QLabel(NoteText(), this);
  note->setObjectName(QStringLiteral("note"));
  note->setWordWrap(true);
  note->setFont(shell::tavrinFont(12, QFont::Normal));
  note->setStyleSheet(QStringLiteral("color: %1").arg(colors.secondary.name()));
  column->addWidget(note);

  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("error"));
  error_->setWordWrap(true);
  error_->setFont(shell::tavrinFont(12, QFont::Normal));
  error_->setStyleSheet(QStringLiteral("color: red"));
  column->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  stop_ = new QPushButton(this);
  stop_->setObjectName(QStringLiteral("stopButton"));
  allow_ = new QPushButton(this);
  allow_->setObjectName(QStringLiteral("allowButton"));
  shell::BrandButtonStyle(true).apply(allow_);
  // "Connecting…" must stay readable: the brand's faded white on a faded
  // fill is too faint for a label the person waits on, so the busy button
  // reads like a quiet one instead.
  {
    const QColor t = shell::terracotta();
    // The new rule is appended to the sheet the brand style just applied, so the earlier rules
    // stay. The same RGB is used twice: 80% opacity for the text and 12% for the fill.
    allow_->setStyleSheet(allow_->styleSheet() +
                          QStringLiteral("QPushButton:disabled { color: rgba(%1,%2,%3,0.8);"
                                         " background-color: rgba(%1,%2,%3,0.12); }")
                              .arg(t.red())
                              .arg(t.green())
                              .arg(t.blue()));
  }
  buttons->addWidget(stop_);
  buttons->addWidget(allow_);
  buttons->addStretch(1);
  column->addLayout(buttons);

  // Each lambda reads the model's std::function when the click happens, so callbacks the
  // controller assigns after construction still take effect.
  connect(stop_, &QPushButton::clicked, this, [this] { model_.stop(); });
  connect(allow_, &QPushButton::clicked, this, [this] { model_.allow(); });
  connect(&model_, &SupportModel::changed, this, &SupportView::refresh);
  // Draws the initial state, because changed only fires on later changes.
  refresh();
}

// Every widget is set from the model on each call, so the order in which the controller changes
// fields never matters.
void SupportView::refresh() {
  const int px = 28;
  const QPixmap symbol = shell::Symbol(SymbolName(model_), px, shell::terracotta());
  symbol_->setPixmap(symbol);
  // The symbol name is kept as a property because a pixmap cannot be compared by name; tests read
  // it.
  symbol_->setProperty("symbolName", SymbolName(model_));
  title_->setText(TitleText(model_));
  sentence_->setText(SentenceText(model_));
  error_->setText(model_.error());
  error_->setVisible(!model_.error().isEmpty());
  stop_->setText(StopButtonText(model_));
  // The stop button gets the prominent style only while sharing, when it is the only button left.
  shell::BrandButtonStyle(model_.active()).apply(stop_);
  allow_->setVisible(!model_.active());
  allow_->setText(AllowButtonText(model_));
  // A disabled button emits no clicked signal, so model_.allow cannot run twice while connecting.
  allow_->setEnabled(!model_.busy());
}

SupportPanelWindow::SupportPanelWindow(SupportModel& model, std::function<void()> shouldClose)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint),
      shouldClose_(std::move(shouldClose)) {
  setObjectName(QStringLiteral("supportPanel"));
  setWindowTitle(QString::fromUtf8(kPanelTitle));
  setFixedSize(488, 330);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The content keeps its own height, centred in the fixed panel.
  layout->addStretch(1);
  // The stretches above and below keep the view at its own height, centred vertically in the
  // 330-high window.
  layout->addWidget(new SupportView(model, this));
  layout->addStretch(1);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
}

void SupportPanelWindow::closeEvent(QCloseEvent* e) {
  // The person closed the panel: the invitation ends like Decline.
  if (!dismissing && shouldClose_) shouldClose_();
  e->accept();
}

namespace {

class WidgetPanel : public SupportPanel {
 public:
  WidgetPanel(SupportModel& model, std::function<void()> shouldClose)
      : window_(new SupportPanelWindow(model, std::move(shouldClose))) {}
  // Dropping the panel hides and frees its window through dismiss.
  ~WidgetPanel() override { dismiss(); }

  void present() override {
    // window_ is a QPointer, so after dismiss, or if the window was deleted elsewhere, present
    // does nothing.
    if (!window_) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // The frame is centred on the primary screen's available area. With no primary screen, the
      // window is shown wherever it already is.
      QRect r = window_->frameGeometry();
      r.moveCenter(screen->availableGeometry().center());
      window_->move(r.topLeft());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

  void dismiss() override {
    if (!window_) return;
    window_->dismissing = true;
    window_->hide();
    // The panel may be dismissed from inside its own close handler.
    window_->deleteLater();
    // Clearing the pointer makes any later present or dismiss a no-op.
    window_.clear();
  }

 private:
  QPointer<SupportPanelWindow> window_;
};

}  // namespace

std::unique_ptr<SupportPanel> MakeSupportPanel(SupportModel& model, std::function<void()> shouldClose) {
  return std::make_unique<WidgetPanel>(model, std::move(shouldClose));
}

std::unique_ptr<QMessageBox> MakeRestartNotice(const QString& application) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QString(), RestartMessage(),
                                           QMessageBox::NoButton);
  box->setObjectName(QStringLiteral("restartNotice"));
  box->setInformativeText(RestartInformative(application));
  box->addButton(RestartButton(), QMessageBox::AcceptRole);
  // The toolkit wraps the explanation at a narrow width; give it room to
  // read as a few lines rather than a column.
  if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    info->setMinimumWidth(340);
  }
  return box;
}

// exec blocks until the alert is dismissed, and the box is destroyed when the statement ends.
void ShowRestartNotice(const QString& application) { MakeRestartNotice(application)->exec(); }

}  // namespace tavrin::app::support

namespace tavrin::app {

// Uses the real screen capture, input injection and session monitor; the controller's Options let
// other callers substitute their own.
std::unique_ptr<RemoteSupport> CreateRemoteSupport() {
  support::RemoteSupportController::Options o;
  o.capture = platform::SystemScreenCapture();
  o.input = platform::SystemInputInjector();
  o.session = platform::SystemSessionMonitor();
  o.makePanel = support::MakeSupportPanel;
  o.showRestartNotice = support::ShowRestartNotice;
  return std::make_unique<support::RemoteSupportController>(std::move(o));
}

}  // namespace tavrin::app
