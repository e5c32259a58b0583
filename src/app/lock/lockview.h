#pragma once
// LockView: what the person at a locked computer sees and touches: the lock
// symbol, the title, the administrator's message, a row of PIN dots, a hidden
// field that takes the physical keyboard, a numeric keypad and a status line.
// It collects a PIN of 6 to 12 ASCII digits and hands it to the submit
// function from the lock controller; it knows nothing of files or networks.
// The PIN lives only in this view until it is submitted and is cleared after
// every submission, accepted or not. Main thread only.
//
// Children carry object names for tests: "lockSymbol", "title", "message",
// "prompt", "pinDots", "pinField", "key0".."key9", "keyDelete", "keyGo",
// "status", "footer".

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/lock/surface.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace tavrin::app::lock {

// The row of PIN dots: max(6, digits) circles, the first `digits` filled.
class PinDots : public QWidget {
  Q_OBJECT

 public:
  explicit PinDots(QWidget* parent = nullptr);
  void setDigits(int digits);
  void setFailed(bool failed);
  void setOffset(qreal offset);
  int digits() const { return digits_; }
  int circles() const { return qMax(6, digits_); }
  qreal offset() const { return offset_; }
  QSize sizeHint() const override;

 signals:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  int digits_ = 0;
  bool failed_ = false;
  qreal offset_ = 0;
};

class LockView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinDigits = 6;
  static constexpr int kMaxDigits = 12;

  // `backgroundPath`: an image laid faintly under the lock screen's colour;
  // a missing image leaves the plain colour.
  LockView(const QString& message, SubmitFunction submit,
           const QString& backgroundPath = QStringLiteral(":/LoginBackground.png"),
           QWidget* parent = nullptr);

  // The keypad's "go" key and Return: submits when not busy and the PIN has
  // at least 6 digits.
  void unlock();
  // One keypad key: "0".."9", "del" or "go".
  void pressKey(const QString& key);

  const QString& pin() const { return pin_; }
  bool failed() const { return failed_; }
  bool busy() const { return busy_; }
  bool shake() const { return shake_; }
  QString statusText() const;

  // The texts the view shows.
  static QString title();
  static QString defaultMessage();
  static QString prompt();
  static QString checkingText();
  static QString refusedText();
  static QString footer();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fieldChanged(const QString& text);
  void setPin(const QString& pin);
  void finish(bool ok);
  void startShake();
  void focusField();
  void updateState();
  void fitMessage();

  SubmitFunction submit_;
  QPixmap background_;
  QString pin_;
  bool failed_ = false;
  bool busy_ = false;
  bool shake_ = false;

  PinDots* dots_ = nullptr;
  QLineEdit* field_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* go_ = nullptr;
  QList<QPushButton*> keys_;
  QVariantAnimation* shakeAnimation_ = nullptr;
};

}  // namespace tavrin::app::lock
