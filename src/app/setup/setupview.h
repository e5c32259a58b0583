#pragma once
// SetupView: the setup window's content. Everything it shows is derived from
// the model and re-evaluated whenever the model changes: the heading, the
// drop zone, the preview of a chosen file, the error line and the status
// details. Children carry object names so tests can find them.

#include <QFrame>
#include <QPixmap>
#include <QWidget>

#include "app/shell/branding.h"

class QLabel;
class QPushButton;
class QProgressBar;
class QScrollArea;

namespace tavrin::app::shell {
class AgentModel;
}

namespace tavrin::app::setup {

// The drop zone: accepts a drag that carries a file address and hands the
// first one to the model.
class DropZone : public QFrame {
  Q_OBJECT

 public:
  DropZone(shell::AgentModel* model, QWidget* parent);
  bool targeted() const { return targeted_; }
  void setTargeted(bool t);
  // The drop itself, without the drag machinery: refuses (returns false) when
  // there is no address or an import runs; otherwise loads the first one on
  // the main queue.
  bool acceptDrop(const QList<QUrl>& urls);

 signals:
  void targetedChanged();

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  shell::AgentModel* model_;
  bool targeted_ = false;
};

class SetupView : public QWidget {
  Q_OBJECT

 public:
  // iconPath and backgroundPath name the TavrinIcon and LoginBackground
  // images; a missing image leaves the tile out or fills with terracotta.
  SetupView(shell::AgentModel* model, QWidget* parent = nullptr,
            const QString& iconPath = QStringLiteral(":/TavrinIcon.png"),
            const QString& backgroundPath = QStringLiteral(":/LoginBackground.png"));

  // Light or dark variants of the colours; defaults to the palette's lightness.
  void setAppearance(shell::Appearance a);
  shell::Appearance appearance() const { return appearance_; }

  // Re-evaluates everything from the model.
  void sync();

  // The footer's version when the status gives none.
  static QString BundleVersion();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void build();
  void applyColors();

  shell::AgentModel* model_;
  shell::Appearance appearance_;
  QPixmap icon_;
  QPixmap background_;

  QScrollArea* scroll_ = nullptr;
  QLabel* iconTile_ = nullptr;
  QFrame* card_ = nullptr;
  QLabel* heading_ = nullptr;
  DropZone* dropZone_ = nullptr;
  QLabel* dropIcon_ = nullptr;
  QLabel* dropTitle_ = nullptr;
  QLabel* dropHint_ = nullptr;
  QPushButton* chooseButton_ = nullptr;
  QFrame* preview_ = nullptr;
  QLabel* previewIcon_ = nullptr;
  QLabel* previewName_ = nullptr;
  QLabel* previewURL_ = nullptr;
  QLabel* previewWarning_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* primaryButton_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorIcon_ = nullptr;
  QLabel* errorText_ = nullptr;
  QFrame* divider_ = nullptr;
  QLabel* statusDot_ = nullptr;
  QLabel* statusTitle_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QLabel* statusMessage_ = nullptr;
  QLabel* deviceName_ = nullptr;
  QLabel* baseURL_ = nullptr;
  QLabel* lastCheckin_ = nullptr;
  QLabel* nextCheckin_ = nullptr;
  QLabel* inventory_ = nullptr;
  QLabel* websites_ = nullptr;
  QLabel* locationMessage_ = nullptr;
  QPushButton* locationButton_ = nullptr;
  QPushButton* changeButton_ = nullptr;
  QLabel* footer_ = nullptr;
  QLabel* title_ = nullptr;
};

// The next check-in line for a connected status, or empty when it is not
// shown: "Next check-in in 42s", or "Checking in…" once the time is up.
QString NextCheckinText(const shell::AgentModel& model);

}  // namespace tavrin::app::setup
