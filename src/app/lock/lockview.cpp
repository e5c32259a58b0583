/*
 * Builds and drives the lock screen widget: a centred column of labels, the PIN dots, a nearly
 * invisible line edit for the keyboard, and a keypad of round buttons. Keypad presses reach pin_
 * through pressKey and setPin, and typed or pasted text reaches it through fieldChanged. Every
 * change ends in updateState, which re-derives the dots, the enabled states, the go key's opacity
 * and the status line from pin_, busy_ and failed_. unlock hands a copy of the PIN to the submit
 * function. Its callback reaches finish, which clears the PIN and, on refusal, shakes the dots.
 */
#include "app/lock/lockview.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/lock/glyphs.h"
#include "app/shell/branding.h"

namespace tavrin::app::lock {

namespace {

constexpr int kDot = 14;
constexpr int kDotSpacing = 14;
constexpr int kDotPadding = 6;
// How far the dots travel in the refusal shake; sizeHint reserves this much on both sides of the
// row.
constexpr int kShake = 8;
// Keypad button diameter; the elliptic mask and a border radius of kKey / 2 make each button a
// circle.
constexpr int kKey = 64;

const QColor kBackground = QColor::fromRgbF(0.07, 0.09, 0.13, 1.0);
const QColor kOrange = QColor(255, 149, 0);
const QColor kGrey = QColor(142, 142, 147);

QString rgba(const QColor& c, double opacity = 1.0) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(QString::number(c.alphaF() * opacity, 'f', 3));
}

QLabel* label(QWidget* parent, const char* name, const QString& text, const QFont& font,
              const QColor& color, double opacity) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  l->setFont(font);
  l->setAlignment(Qt::AlignHCenter);
  // A transparent background lets the view's painted background show behind the label.
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(rgba(color, opacity)));
  return l;
}

}  // namespace

// ---- PinDots ----

PinDots::PinDots(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pinDots"));
  setAccessibleName(QStringLiteral("Unlock PIN, 0 digits entered"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::IBeamCursor);
}

void PinDots::setDigits(int digits) {
  if (digits == digits_) return;
  digits_ = digits;
  setAccessibleName(QStringLiteral("Unlock PIN, %1 digits entered").arg(digits_));
  // updateGeometry is needed because circles(), and with it sizeHint, grows once digits pass six.
  updateGeometry();
  update();
}

void PinDots::setFailed(bool failed) {
  if (failed == failed_) return;
  failed_ = failed;
  update();
}

void PinDots::setOffset(qreal offset) {
  offset_ = offset;
  update();
}

QSize PinDots::sizeHint() const {
  // Room on the left for the shake, so that it never clips the first dot.
  const int n = circles();
  // For six circles: 8 + 6*14 + 5*14 + 8 = 170 wide, and 14 + 2*6 = 26 high.
  return QSize(kShake + n * kDot + (n - 1) * kDotSpacing + kShake, kDot + 2 * kDotPadding);
}

void PinDots::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The outline brightens from 55% to 90% white while a refusal is shown.
  QPen pen(QColor::fromRgbF(1, 1, 1, failed_ ? 0.9 : 0.55), 1.5);
  const int n = circles();
  const qreal width = n * kDot + (n - 1) * kDotSpacing;
  // Centres the row in the widget, then shifts it by the current shake offset.
  const qreal x0 = (this->width() - width) / 2.0 + offset_;
  for (int i = 0; i < n; ++i) {
    QRectF r(x0 + i * (kDot + kDotSpacing), kDotPadding, kDot, kDot);
    p.setPen(Qt::NoPen);
    p.setBrush(i < digits_ ? QBrush(Qt::white) : QBrush(Qt::transparent));
    p.drawEllipse(r);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The outline is inset by half the 1.5 px pen width so its stroke stays inside the 14 px
    // circle drawn by the fill.
    p.drawEllipse(r.adjusted(0.75, 0.75, -0.75, -0.75));
  }
}

void PinDots::mousePressEvent(QMouseEvent* event) {
  // Tapping the dots is connected to focusField, which sends keyboard input back to the hidden
  // field.
  emit tapped();
  event->accept();
}

// ---- LockView ----

QString LockView::title() { return QStringLiteral("This device is managed and locked"); }
QString LockView::defaultMessage() {
  return QStringLiteral("Contact your IT administrator for an unlock PIN.");
}
QString LockView::prompt() { return QStringLiteral("Enter unlock PIN"); }
QString LockView::checkingText() { return QStringLiteral("Checking\u2026"); }
QString LockView::refusedText() {
  return QStringLiteral("PIN not accepted. Wait a moment and try again, or contact IT.");
}
QString LockView::footer() {
  return QStringLiteral("Tavrin Agent \u00b7 Your administrator can also unlock this device remotely.");
}

LockView::LockView(const QString& message, SubmitFunction submit, const QString& backgroundPath,
                   QWidget* parent)
    : QWidget(parent), submit_(std::move(submit)) {
  setObjectName(QStringLiteral("lockView"));
  // Without a path, background_ stays a null pixmap and paintEvent draws only the plain colour.
  if (!backgroundPath.isEmpty()) background_ = QPixmap(backgroundPath);
  setAutoFillBackground(false);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("lockContent"));
  content->setMaximumWidth(680);
  content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Stretches of weight 1 on either side of the content's weight of 100 keep the column centred
  // while its maximum width caps it at 680.
  outer->addStretch(1);
  outer->addWidget(content, 100);
  outer->addStretch(1);

  auto* column = new QVBoxLayout(content);
  column->setSpacing(22);
  column->setContentsMargins(40, 40, 40, 40);
  column->addStretch(1);

  auto* symbol = new QLabel(content);
  symbol->setObjectName(QStringLiteral("lockSymbol"));
  symbol->setPixmap(LockGlyph(QStringLiteral("lock.shield.fill"), 56, shell::terracotta()));
  symbol->setAlignment(Qt::AlignHCenter);
  column->addWidget(symbol);

  column->addWidget(label(content, "title", title(), shell::tavrinFont(30, QFont::DemiBold),
                          Qt::white, 1.0));

  QLabel* text = label(content, "message", message.isEmpty() ? defaultMessage() : message,
                       shell::tavrinFont(15, QFont::Normal), Qt::white, 0.8);
  text->setWordWrap(true);
  // Plain text, so the administrator's message is shown literally and never read as rich text.
  text->setTextFormat(Qt::PlainText);
  text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
  message_ = text;
  column->addWidget(text);

  column->addWidget(label(content, "prompt", prompt(), shell::tavrinFont(13, QFont::Medium),
                          Qt::white, 0.7));

  dots_ = new PinDots(content);
  connect(dots_, &PinDots::tapped, this, &LockView::focusField);
  column->addWidget(dots_, 0, Qt::AlignHCenter);

  field_ = new QLineEdit(content);
  field_->setObjectName(QStringLiteral("pinField"));
  field_->setPlaceholderText(QString());
  // The field is kept 1x1 and at 0.01 opacity instead of hidden, so it can still hold focus and
  // take keys while the dots show its content.
  field_->setFixedSize(1, 1);
  // Masked, so the digits cannot be copied out of it, and marked sensitive
  // for input methods.
  field_->setEchoMode(QLineEdit::Password);
  field_->setContextMenuPolicy(Qt::NoContextMenu);
  field_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  field_->setFrame(false);
  field_->setAccessibleName(QString());
  auto* faint = new QGraphicsOpacityEffect(field_);
  faint->setOpacity(0.01);
  field_->setGraphicsEffect(faint);
  connect(field_, &QLineEdit::textChanged, this, &LockView::fieldChanged);
  connect(field_, &QLineEdit::returnPressed, this, &LockView::unlock);
  column->addWidget(field_, 0, Qt::AlignHCenter);

  auto* keypad = new QVBoxLayout();
  keypad->setSpacing(12);
  // The bottom row is del, 0 and go. Each button stores its key in the "key" property, and its
  // clicked handler passes the key to pressKey.
  const char* rows[4][3] = {{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}, {"del", "0", "go"}};
  for (const auto& row : rows) {
    auto* line = new QHBoxLayout();
    line->setSpacing(18);
    line->addStretch(1);
    for (const char* k : row) {
      const QString key = QLatin1String(k);
      auto* button = new QPushButton(content);
      button->setFixedSize(kKey, kKey);
      // NoFocus keeps a click on a key from taking focus away from the hidden field.
      button->setFocusPolicy(Qt::NoFocus);
      button->setCursor(Qt::PointingHandCursor);
      button->setMask(QRegion(0, 0, kKey, kKey, QRegion::Ellipse));
      button->setProperty("key", key);
      QColor circle = QColor::fromRgbF(1, 1, 1, 0.1);
      if (key == QLatin1String("del")) {
        button->setObjectName(QStringLiteral("keyDelete"));
        button->setAccessibleName(QStringLiteral("Delete"));
        button->setIcon(QIcon(LockGlyph(QStringLiteral("delete.left"), 20, Qt::white)));
        button->setIconSize(QSize(20, 20));
        // The delete key has a fully transparent circle, so only its glyph shows.
        circle = QColor::fromRgbF(1, 1, 1, 0);
      } else if (key == QLatin1String("go")) {
        button->setObjectName(QStringLiteral("keyGo"));
        button->setAccessibleName(QStringLiteral("Unlock"));
        button->setIcon(QIcon(LockGlyph(QStringLiteral("arrow.right"), 20, Qt::white)));
        button->setIconSize(QSize(20, 20));
        circle = shell::terracotta();
        // updateState dims this effect to 0.4 while the PIN is shorter than kMinDigits.
        auto* dim = new QGraphicsOpacityEffect(button);
        button->setGraphicsEffect(dim);
        go_ = button;
      } else {
        button->setObjectName(QStringLiteral("key") + key);
        button->setAccessibleName(key);
        button->setText(key);
        button->setFont(shell::tavrinFont(26, QFont::Medium));
      }
      button->setStyleSheet(
          QStringLiteral("QPushButton { color: white; background-color: %1; border: none;"
                         " border-radius: %2px; }"
                         "QPushButton:pressed { background-color: %3; }"
                         "QPushButton:disabled { color: rgba(255, 255, 255, 0.35); }")
              .arg(rgba(circle), QString::number(kKey / 2), rgba(circle.lighter(130), 1.0)));
      connect(button, &QPushButton::clicked, this, [this, key] { pressKey(key); });
      keys_ << button;
      line->addWidget(button);
    }
    line->addStretch(1);
    keypad->addLayout(line);
  }
  column->addLayout(keypad);

  // A single space, which statusText also returns when idle, keeps a line of text in the label
  // even with nothing to report.
  status_ = label(content, "status", QStringLiteral(" "), shell::tavrinFont(13, QFont::Normal),
                  Qt::white, 0.7);
  column->addWidget(status_);
  column->addWidget(label(content, "footer", footer(), shell::tavrinFont(12, QFont::Normal), kGrey, 1.0));
  column->addStretch(1);

  // Each animated value becomes the dots' horizontal offset.
  shakeAnimation_ = new QVariantAnimation(this);
  connect(shakeAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { dots_->setOffset(v.toReal()); });
  // Sets the initial look: no digits, and the go key disabled and dimmed.
  updateState();
}

QString LockView::statusText() const {
  // A request in flight outranks a previous refusal.
  if (busy_) return checkingText();
  if (failed_) return refusedText();
  return QStringLiteral(" ");
}

void LockView::fieldChanged(const QString& text) {
  QString digits;
  for (QChar c : text) {
    // ASCII digits only: the daemon takes nothing else as a PIN.
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && digits.size() < kMaxDigits) digits += c;
  }
  // Filtering also truncates at kMaxDigits. A 20-digit paste keeps the first 12, and "12a34"
  // becomes "1234" on the second pass.
  if (digits != text) {
    field_->setText(digits);  // comes back here with the filtered text
    return;
  }
  pin_ = digits;
  // Only a non-empty result clears the refusal, so an edit that empties the field keeps the
  // refusal text.
  if (!pin_.isEmpty()) failed_ = false;
  updateState();
}

void LockView::setPin(const QString& pin) {
  pin_ = pin;
  if (field_->text() != pin) {
    // Blocking signals keeps fieldChanged from also running for this text. Deleting with the
    // keypad therefore never clears failed_, and updateState runs only once.
    const QSignalBlocker quiet(field_);
    field_->setText(pin);
  }
  updateState();
}

void LockView::pressKey(const QString& key) {
  // Every key press sends focus back to the field, so typing on the keyboard continues after a
  // tap.
  focusField();
  if (busy_) return;  // the keys are disabled meanwhile
  if (key == QLatin1String("del")) {
    // Delete on an empty PIN does nothing.
    if (!pin_.isEmpty()) setPin(pin_.left(pin_.size() - 1));
  } else if (key == QLatin1String("go")) {
    unlock();
  } else if (key.size() == 1 && key[0] >= QLatin1Char('0') && key[0] <= QLatin1Char('9')) {
    // Digits past kMaxDigits are ignored; a new digit clears the refusal.
    if (pin_.size() < kMaxDigits) {
      failed_ = false;
      setPin(pin_ + key);
    }
  }
}

void LockView::unlock() {
  // While busy, both Return and the go key end here, so at most one request is in flight. A PIN
  // under six digits or a missing submit function sends nothing.
  if (busy_ || pin_.size() < kMinDigits || !submit_) return;
  busy_ = true;
  updateState();
  // The callback may come after the view is gone; the QPointer is then null and finish is skipped.
  QPointer<LockView> weak(this);
  // The callback gets a copy of the PIN; pin_ itself stays until finish clears it.
  const QString pin = pin_;
  submit_(pin, [weak](bool ok) {
    if (weak) weak->finish(ok);
  });
}

void LockView::finish(bool ok) {
  busy_ = false;
  failed_ = !ok;
  setPin(QString());
  // Order matters: setPin runs updateState and re-enables the field before focusField, which only
  // focuses an enabled field.
  focusField();
  if (!ok) startShake();
}

void LockView::startShake() {
  // Three quick legs out and back and out again, then back to rest.
  shake_ = true;
  shakeAnimation_->stop();
  // Over 262 ms the offset goes 0, -8, 0, -8, about 87 ms per leg. The 350 ms timer below then
  // returns it to 0 and clears shake_.
  shakeAnimation_->setDuration(262);
  shakeAnimation_->setStartValue(0.0);
  shakeAnimation_->setKeyValueAt(1.0 / 3, -double(kShake));
  shakeAnimation_->setKeyValueAt(2.0 / 3, 0.0);
  shakeAnimation_->setEndValue(-double(kShake));
  shakeAnimation_->start();
  // With the view as context, the timer is cancelled if the view is destroyed first.
  QTimer::singleShot(350, this, [this] {
    shakeAnimation_->stop();
    shake_ = false;
    dots_->setOffset(0);
  });
}

void LockView::focusField() {
  // The field is disabled while a request is in flight, so focus is not moved then.
  if (field_->isEnabled()) field_->setFocus(Qt::OtherFocusReason);
}

void LockView::updateState() {
  dots_->setDigits(int(pin_.size()));
  dots_->setFailed(failed_);
  field_->setEnabled(!busy_);
  for (QPushButton* k : keys_) k->setEnabled(!busy_);
  // Enabling needs both conditions, but the opacity below depends only on length. During a request
  // with six or more digits, the go key is disabled yet fully opaque.
  const bool canGo = !busy_ && pin_.size() >= kMinDigits;
  go_->setEnabled(canGo);
  static_cast<QGraphicsOpacityEffect*>(go_->graphicsEffect())->setOpacity(pin_.size() >= kMinDigits ? 1.0 : 0.4);
  status_->setText(statusText());
  // Orange only for a refusal with no request in flight; the checking and idle states share 70%
  // white.
  QColor colour = busy_ ? QColor::fromRgbF(1, 1, 1, 0.7) : failed_ ? kOrange : QColor::fromRgbF(1, 1, 1, 0.7);
  status_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(rgba(colour)));
}

void LockView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
  if (!background_.isNull()) {
    // The brand's background shows through faintly; the dark colour keeps
    // the text readable.
    QSize size = background_.size().scaled(this->size(), Qt::KeepAspectRatioByExpanding);
    // The image is scaled to cover the whole view and centred, and the excess is cropped. A
    // 1000x500 image in a 1024x900 view becomes 1800x900, with 388 px off each side.
    QRect target(QPoint(0, 0), size);
    target.moveCenter(rect().center());
    p.setOpacity(0.12);
    p.drawPixmap(target, background_);
  }
}

void LockView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitMessage();
}

void LockView::fitMessage() {
  // Nested layouts do not pass height-for-width on reliably: reserve the
  // wrapped message's full height so that it is never cut off.
  const int available = qMin(680, width()) - 80;
  // Uses the content's maximum width of 680 minus its 40 px margins on both sides. A 1024-wide
  // view gives 600, and a view 80 px wide or narrower is skipped.
  if (available <= 0) return;
  const int needed = message_->heightForWidth(available);
  // The minimum height is set only when it changes, so repeated resizes with the same height leave
  // it alone.
  if (needed > 0 && needed != message_->minimumHeight()) message_->setMinimumHeight(needed);
}

void LockView::mousePressEvent(QMouseEvent* event) {
  // A click anywhere on the view sends focus back to the hidden field.
  focusField();
  event->accept();
}

void LockView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // On appearing, the view fits the message to its current width and puts keyboard focus in the
  // field.
  fitMessage();
  focusField();
}

}  // namespace tavrin::app::lock
