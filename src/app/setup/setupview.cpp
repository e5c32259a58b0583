/*
 * Builds the setup window: a transparent scroll column over a painted background, holding an icon
 * tile, a title, a card with a drop zone, a file preview, an error row and status details, and a
 * footer. build() creates every widget once, and applyColors() sets the style sheets that depend
 * only on the appearance. sync() rewrites texts, visibility and enabled state from the AgentModel
 * each time the model emits changed or the drop zone's highlight flips. DropZone hands the first
 * dropped local file to the model through a queued call. NextCheckinText derives the countdown
 * line from the status timestamp and the model's clock.
 */
#include "app/setup/setupview.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/shell/agentmodel.h"
#include "app/shell/symbols.h"

namespace tavrin::app::setup {

using shell::AgentModel;
using shell::Appearance;
using shell::BrandButtonStyle;
using shell::tavrinFont;

namespace {

// Shown in the preview so the user sees what enrolling permits before confirming.
constexpr const char* kWarning =
    "Your IT administrators can lock this computer and delete local accounts and their data. "
    "Wiping administrator accounts requires a verified recovery administrator.";
constexpr const char* kInventory =
    "Hardware, installed applications, and network counters are reported to your IT "
    "administrators.";
// One of these two lines is chosen in sync() from browserHistoryEnabled.
constexpr const char* kWebsitesOn =
    "Website reporting is on: recent site origins and visit times are shared.";
constexpr const char* kWebsitesOff = "Website reporting is off.";

// Builds a CSS rgba() string. Alpha is the colour's own alpha times opacity with three decimals,
// so an opaque colour at opacity 0.35 ends in "0.350".
QString css(const QColor& c, double opacity = 1.0) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(QString::number(c.alphaF() * opacity, 'f', 3));
}

// Word wrap is on by default; callers that need a single line, such as statusTitle, turn it off
// afterwards.
QLabel* label(QWidget* parent, const char* name, qreal size, QFont::Weight weight) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setFont(tavrinFont(size, weight));
  l->setWordWrap(true);
  return l;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, bool prominent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  BrandButtonStyle(prominent).apply(b);
  return b;
}

// Maps an absent value to an empty QString; sync() hides a label when its text is empty, so a
// present but empty value hides it as well.
QString str(const std::optional<std::string>& s) {
  return s ? QString::fromStdString(*s) : QString();
}

}  // namespace

// ---- DropZone ----

DropZone::DropZone(AgentModel* model, QWidget* parent) : QFrame(parent), model_(model) {
  // The object name is the selector of the drop zone's style sheet in sync() and the name tests
  // look it up by.
  setObjectName(QStringLiteral("dropZone"));
  setAcceptDrops(true);
}

// Emits only on a real change, so repeated drag events do not trigger repeated syncs.
void DropZone::setTargeted(bool t) {
  if (targeted_ == t) return;
  targeted_ = t;
  emit targetedChanged();
}

// A drop is refused while the model is busy. Only the first URL is used; any further URLs are
// ignored.
bool DropZone::acceptDrop(const QList<QUrl>& urls) {
  if (urls.isEmpty() || model_->busy()) return false;
  QUrl first = urls.first();
  if (!first.isLocalFile()) return true;  // accepted, but no address came of it
  QString path = first.toLocalFile();
  // Queued so that load runs from the event loop after the drop handler has returned; callers see
  // the profile only once events are processed. The model pointer is captured by value.
  QMetaObject::invokeMethod(
      model_, [model = model_, path] { model->load(path); }, Qt::QueuedConnection);
  return true;
}

// Only drags that carry URLs are accepted here, so in Qt other data never produces a drop and
// never lights the zone.
void DropZone::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) {
    e->acceptProposedAction();
    setTargeted(true);
  }
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void DropZone::dropEvent(QDropEvent* e) {
  // The highlight is cleared before the outcome is known, so it ends whether or not the drop is
  // accepted.
  setTargeted(false);
  if (acceptDrop(e->mimeData()->urls())) {
    e->acceptProposedAction();
  } else {
    // Tells the drag source that the drop was not taken.
    e->ignore();
  }
}

// ---- SetupView ----

SetupView::SetupView(AgentModel* model, QWidget* parent, const QString& iconPath,
                     const QString& backgroundPath)
    : QWidget(parent),
      model_(model),
      appearance_(palette().color(QPalette::Window).lightness() < 128 ? Appearance::kDark
                                                                      : Appearance::kLight),
      icon_(iconPath),
      background_(backgroundPath) {
  // Initial appearance comes from the window palette: a lightness below 128 counts as dark.
  setObjectName(QStringLiteral("setupView"));
  setFont(tavrinFont(15, QFont::Normal));
  // build() must come first, because the connection below and applyColors() dereference widgets it
  // creates.
  build();
  connect(model_, &AgentModel::changed, this, &SetupView::sync);
  connect(dropZone_, &DropZone::targetedChanged, this, &SetupView::sync);
  // Static colours are set before the first sync(), which then fills texts and the state-dependent
  // colours.
  applyColors();
  sync();
}

// Used for the footer when the status carries no version.
QString SetupView::BundleVersion() {
  QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QStringLiteral("0.4.0") : v;
}

void SetupView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The view paints the background itself; everything above it stays see-through.
  scroll_->setStyleSheet(QStringLiteral(
      "QScrollArea { background: transparent; }"
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 4px 2px; }"
      "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 0.35); border-radius: 2px;"
      " min-height: 40px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
  // The viewport and the column are made transparent so that paintEvent's background shows through
  // the scroll area.
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
  outer->addWidget(scroll_);

  auto* column = new QWidget;
  column->setObjectName(QStringLiteral("column"));
  column->setAutoFillBackground(false);
  // Selecting by object name keeps the transparent background from cascading into the card and the
  // labels.
  column->setStyleSheet(QStringLiteral("QWidget#column { background: transparent; }"));
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(40, 30, 40, 24);
  col->setSpacing(18);
  // With widgetResizable on, the column follows the viewport's width, and the horizontal bar is
  // off, so labels wrap instead of scrolling sideways.
  scroll_->setWidget(column);

  // Header.
  iconTile_ = new QLabel(column);
  iconTile_->setObjectName(QStringLiteral("iconTile"));
  iconTile_->setFixedSize(64, 64);
  iconTile_->setAlignment(Qt::AlignCenter);
  iconTile_->setStyleSheet(QStringLiteral("background: white; border-radius: 16px;"));
  if (!icon_.isNull()) {
    // The ratio is fixed at 2: the pixmap is scaled to 96 by 96 pixels and shown as 48 by 48
    // logical points inside the 64-point tile.
    qreal dpr = 2.0;
    QPixmap scaled = icon_.scaled(QSize(48, 48) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    iconTile_->setPixmap(scaled);
    auto* shadow = new QGraphicsDropShadowEffect(iconTile_);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 60));
    iconTile_->setGraphicsEffect(shadow);
  } else {
    // Without an icon image the tile is hidden rather than shown empty.
    iconTile_->hide();
  }
  col->addWidget(iconTile_, 0, Qt::AlignLeft);
  title_ = label(column, "appTitle", 28, QFont::DemiBold);
  title_->setText(QStringLiteral("Tavrin Agent"));
  // White because the title sits directly on the background, not on the card.
  title_->setStyleSheet(QStringLiteral("color: white;"));
  col->addWidget(title_);

  // The card.
  card_ = new QFrame(column);
  card_->setObjectName(QStringLiteral("card"));
  auto* card = new QVBoxLayout(card_);
  card->setContentsMargins(28, 26, 28, 26);
  card->setSpacing(14);
  col->addWidget(card_);

  heading_ = label(card_, "heading", 22, QFont::DemiBold);
  card->addWidget(heading_);

  // The zone holds the model so that it can pass drops on without going through the view.
  dropZone_ = new DropZone(model_, card_);
  auto* dz = new QVBoxLayout(dropZone_);
  dz->setContentsMargins(20, 22, 20, 22);
  dz->setSpacing(8);
  dropIcon_ = new QLabel(dropZone_);
  dropIcon_->setObjectName(QStringLiteral("dropIcon"));
  dropIcon_->setAlignment(Qt::AlignCenter);
  dz->addWidget(dropIcon_);
  dropTitle_ = label(dropZone_, "dropTitle", 15, QFont::DemiBold);
  dropTitle_->setAlignment(Qt::AlignCenter);
  dz->addWidget(dropTitle_);
  dropHint_ = label(dropZone_, "dropHint", 13, QFont::Normal);
  dropHint_->setAlignment(Qt::AlignCenter);
  dropHint_->setText(QStringLiteral("From Tavrin: MDM \u2192 Device fleet \u2192 enrollment file"));
  dz->addWidget(dropHint_);
  chooseButton_ = button(dropZone_, "chooseButton", QStringLiteral("Choose enrollment file"), true);
  dz->addWidget(chooseButton_, 0, Qt::AlignHCenter);
  connect(chooseButton_, &QPushButton::clicked, model_, &AgentModel::choose);
  card->addWidget(dropZone_);

  preview_ = new QFrame(card_);
  preview_->setObjectName(QStringLiteral("preview"));
  auto* pv = new QVBoxLayout(preview_);
  pv->setContentsMargins(0, 4, 0, 4);
  pv->setSpacing(8);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(8);
  previewIcon_ = new QLabel(preview_);
  nameRow->addWidget(previewIcon_);
  previewName_ = label(preview_, "previewName", 15, QFont::DemiBold);
  nameRow->addWidget(previewName_, 1);
  pv->addLayout(nameRow);
  previewURL_ = label(preview_, "previewURL", 13, QFont::Normal);
  previewURL_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pv->addWidget(previewURL_);
  previewWarning_ = label(preview_, "previewWarning", 13, QFont::Normal);
  previewWarning_->setText(QString::fromUtf8(kWarning));
  pv->addWidget(previewWarning_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  cancelButton_ = button(preview_, "cancelButton", QStringLiteral("Cancel"), false);
  // Left empty here; sync() sets the text from the busy and connected state.
  primaryButton_ = button(preview_, "primaryButton", QString(), true);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(primaryButton_);
  buttons->addStretch(1);
  pv->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, model_, &AgentModel::clearPreview);
  // Uses the model as the context object, so Qt drops the connection if the model is destroyed
  // first.
  connect(primaryButton_, &QPushButton::clicked, model_, [m = model_] { m->connect(); });
  card->addWidget(preview_);

  errorRow_ = new QWidget(card_);
  errorRow_->setObjectName(QStringLiteral("errorRow"));
  auto* er = new QHBoxLayout(errorRow_);
  er->setContentsMargins(0, 0, 0, 0);
  er->setSpacing(6);
  errorIcon_ = new QLabel(errorRow_);
  er->addWidget(errorIcon_, 0, Qt::AlignTop);
  errorText_ = label(errorRow_, "errorText", 13, QFont::Normal);
  er->addWidget(errorText_, 1);
  card->addWidget(errorRow_);

  divider_ = new QFrame(card_);
  divider_->setObjectName(QStringLiteral("divider"));
  // One pixel high; applyColors() gives it the secondary colour at 16% opacity.
  divider_->setFixedHeight(1);
  card->addWidget(divider_);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(8);
  statusDot_ = new QLabel(card_);
  statusDot_->setObjectName(QStringLiteral("statusDot"));
  statusDot_->setFixedSize(10, 10);
  statusRow->addWidget(statusDot_);
  statusTitle_ = label(card_, "statusTitle", 14, QFont::DemiBold);
  // Kept on one line so that the dot, title and spinner stay in one row.
  statusTitle_->setWordWrap(false);
  statusRow->addWidget(statusTitle_);
  spinner_ = new QProgressBar(card_);
  spinner_->setObjectName(QStringLiteral("spinner"));
  // A range of 0 to 0 makes QProgressBar an indeterminate busy bar; sync() shows it only in the
  // connecting phase.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(48, 6);
  statusRow->addWidget(spinner_);
  statusRow->addStretch(1);
  card->addLayout(statusRow);

  statusMessage_ = label(card_, "statusMessage", 13, QFont::Normal);
  card->addWidget(statusMessage_);
  deviceName_ = label(card_, "deviceName", 14, QFont::Medium);
  card->addWidget(deviceName_);
  baseURL_ = label(card_, "baseURL", 12, QFont::Normal);
  card->addWidget(baseURL_);
  lastCheckin_ = label(card_, "lastCheckin", 12, QFont::Normal);
  card->addWidget(lastCheckin_);
  nextCheckin_ = label(card_, "nextCheckin", 12, QFont::Normal);
  card->addWidget(nextCheckin_);
  inventory_ = label(card_, "inventory", 12, QFont::Normal);
  inventory_->setText(QString::fromUtf8(kInventory));
  card->addWidget(inventory_);
  websites_ = label(card_, "websites", 12, QFont::Normal);
  card->addWidget(websites_);
  locationMessage_ = label(card_, "locationMessage", 12, QFont::Normal);
  card->addWidget(locationMessage_);
  locationButton_ =
      button(card_, "locationButton", QStringLiteral("Enable location / settings"), false);
  card->addWidget(locationButton_, 0, Qt::AlignLeft);
  // Routed through the model's location object; sync() hides this button once location reporting
  // is on.
  connect(locationButton_, &QPushButton::clicked, model_,
          [m = model_] { m->location().enableOrOpenSettings(); });
  changeButton_ =
      button(card_, "changeButton", QStringLiteral("Change enrollment file\u2026"), false);
  card->addWidget(changeButton_, 0, Qt::AlignLeft);
  connect(changeButton_, &QPushButton::clicked, model_, &AgentModel::choose);

  footer_ = label(column, "footer", 12, QFont::Normal);
  footer_->setAlignment(Qt::AlignHCenter);
  col->addWidget(footer_);
  // The trailing stretch keeps the content at the top when the window is taller than the column.
  col->addStretch(1);
}

// sync() runs as well as applyColors(), because the drop zone and status dot colours are set
// there; update() repaints the dark overlay in paintEvent.
void SetupView::setAppearance(Appearance a) {
  appearance_ = a;
  applyColors();
  sync();
  update();
}

// Sets only the colours that depend on the appearance and not on model state; callers must follow
// it with sync() for the rest.
void SetupView::applyColors() {
  shell::BrandColors c = shell::Colors(appearance_);
  bool dark = appearance_ == Appearance::kDark;
  QColor text = dark ? QColor(240, 240, 245) : QColor(28, 28, 30);
  QColor cardFill = dark ? QColor(30, 30, 34, 235) : QColor(255, 255, 255, 240);
  card_->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border-radius: 18px; }")
                           .arg(css(cardFill)));
  // Primary-text labels; the list below gets the secondary colour.
  for (QLabel* l : {heading_, dropTitle_, previewName_, statusTitle_, deviceName_}) {
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(text)));
  }
  for (QLabel* l : {dropHint_, previewURL_, previewWarning_, statusMessage_, baseURL_, lastCheckin_,
                    nextCheckin_, inventory_, websites_, locationMessage_}) {
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(c.secondary)));
  }
  errorText_->setStyleSheet(QStringLiteral("color: %1;").arg(css(c.accent)));
  // Symbol pixmaps carry their colour, so they are rendered again whenever the appearance changes.
  errorIcon_->setPixmap(shell::Symbol(QStringLiteral("exclamationmark.circle"), 15, c.accent));
  dropIcon_->setPixmap(shell::Symbol(QStringLiteral("square.and.arrow.down"), 26, c.accent));
  previewIcon_->setPixmap(shell::Symbol(QStringLiteral("desktopcomputer"), 18, text));
  divider_->setStyleSheet(QStringLiteral("background: %1;").arg(css(c.secondary, 0.16)));
  footer_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.76);"));
  spinner_->setStyleSheet(
      QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                     "QProgressBar::chunk { background: %2; border-radius: 3px; }")
          .arg(css(c.accent, 0.15), css(c.accent)));
}

// Every visible state is recomputed from the model here, so widgets must not be changed elsewhere
// in ways sync() would not restore.
void SetupView::sync() {
  shell::BrandColors c = shell::Colors(appearance_);
  const shell::AgentStatus& st = model_->status();
  const std::string& phase = st.phase;
  // Phases are compared as plain strings; besides "connected", only "revoked" and "connecting"
  // change what is shown.
  bool connected = phase == "connected";
  bool previewing = model_->profile().has_value();
  bool busy = model_->busy();

  heading_->setText(connected ? QStringLiteral("Your device is connected")
                    : phase == "revoked" ? QStringLiteral("Device removed from Tavrin")
                                         : QStringLiteral("Connect your device"));

  // Hidden only when connected with no preview; previewing a replacement file while connected
  // shows it again.
  dropZone_->setVisible(!connected || previewing);
  bool t = dropZone_->targeted();
  dropTitle_->setText(t ? QStringLiteral("Release to add your enrollment file")
                        : QStringLiteral("Drop your enrollment JSON here"));
  // A targeted zone gets a 0.13 fill and a 0.90 border, and an idle zone 0.04 and 0.35, both in
  // the accent colour.
  dropZone_->setStyleSheet(
      QStringLiteral("QFrame#dropZone { background: %1; border: 1.5px dashed %2; border-radius: 14px; }")
          .arg(css(c.accent, t ? 0.13 : 0.04), css(c.accent, t ? 0.90 : 0.35)));
  chooseButton_->setEnabled(!busy);

  preview_->setVisible(previewing);
  // Preview texts are written only while a profile exists; when hidden they keep their previous
  // text.
  if (previewing) {
    previewName_->setText(QString::fromStdString(model_->profile()->deviceName));
    previewURL_->setText(QString::fromStdString(model_->profile()->baseURL));
  }
  cancelButton_->setEnabled(!busy);
  primaryButton_->setEnabled(!busy);
  // Busy is tested first, so a connection in progress shows "Connecting…" even when the status
  // says connected.
  primaryButton_->setText(busy        ? QStringLiteral("Connecting\u2026")
                          : connected ? QStringLiteral("Replace enrollment")
                                      : QStringLiteral("Connect to workspace"));

  errorRow_->setVisible(model_->error().has_value());
  errorText_->setText(model_->error().value_or(QString()));

  // The dot uses connectedDot when connected and the accent colour in every other phase.
  statusDot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;")
                                .arg(css(connected ? c.connectedDot : c.accent)));
  statusTitle_->setText(model_->title());
  spinner_->setVisible(phase == "connecting");
  statusMessage_->setText(QString::fromStdString(st.message));
  QString device = str(st.deviceName);
  deviceName_->setVisible(!device.isEmpty());
  deviceName_->setText(device);
  QString url = str(st.baseURL);
  baseURL_->setVisible(!url.isEmpty());
  baseURL_->setText(url);
  lastCheckin_->setText(QStringLiteral("Last check-in: ") + model_->lastSeen());
  QString next = NextCheckinText(*model_);
  nextCheckin_->setVisible(!next.isEmpty());
  nextCheckin_->setText(next);
  // An absent flag counts as off.
  websites_->setText(QString::fromUtf8(st.browserHistoryEnabled.value_or(false) ? kWebsitesOn
                                                                                 : kWebsitesOff));
  locationMessage_->setText(model_->locationMessage());
  // Hidden by a substring match on the model's message, so changing that wording changes when the
  // button appears.
  locationButton_->setVisible(!model_->locationMessage().contains(QLatin1String("reporting is on")));
  // Offered only when connected and not previewing; while previewing, the drop zone and preview
  // take its place.
  changeButton_->setVisible(connected && !previewing);
  changeButton_->setEnabled(!busy);

  // A version from the status takes priority over the application's own.
  QString version = st.version ? QString::fromStdString(*st.version) : BundleVersion();
  footer_->setText(QStringLiteral("Tavrin Agent \u00b7 v") + version);
}

void SetupView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!background_.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The background is stretched to the widget's rectangle without keeping its aspect ratio.
    p.drawPixmap(rect(), background_);
  } else {
    p.fillRect(rect(), shell::terracotta());
  }
  // In dark mode an overlay with alpha 64 dims whichever background was drawn.
  if (appearance_ == Appearance::kDark) p.fillRect(rect(), QColor(0, 0, 0, 64));
}

QString NextCheckinText(const AgentModel& model) {
  const shell::AgentStatus& st = model.status();
  // Empty, and so hidden, in every phase except connected.
  if (st.phase != "connected") return {};
  auto t = shell::Timestamp(st.updatedAt);
  // When shell::Timestamp yields no value, the line is hidden rather than guessed.
  if (!t) return {};
  // Whole seconds, truncated toward zero; wide arithmetic so that no interval
  // the file may carry can overflow.
  __int128 elapsed = t->msecsTo(model.now()) / 1000;
  // nextCheckinSeconds defaults to 60 when absent. With 18 s elapsed this leaves 42; with -5 s it
  // leaves 65.
  __int128 remaining = __int128(st.nextCheckinSeconds.value_or(60)) - elapsed;
  // At exactly 60000 ms elapsed, remaining is 0, so the line reads "Checking in…".
  if (remaining <= 0) return QStringLiteral("Checking in\u2026");
  // Clamped so that the cast to qint64 below cannot wrap.
  if (remaining > std::numeric_limits<qint64>::max()) remaining = std::numeric_limits<qint64>::max();
  return QStringLiteral("Next check-in in %1s").arg(qint64(remaining));
}

}  // namespace tavrin::app::setup
