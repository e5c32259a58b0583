/*
 * Polls a status file on a timer, decoding it into AgentStatus or substituting made-up statuses
 * when the file is missing, oversized, undecodable or stale, then updates the location reporter's
 * enrolled flag and calls onRefresh. It also runs enrollment: load previews a file into profile_
 * and selectedData_, connect writes a temporary copy and runs the privileged import on a pool
 * thread, and finishImport applies the outcome on the main thread. lastImport_ links the two:
 * statuses updated before the last successful import are ignored so the "connecting" message
 * stays.
 */
#include "app/shell/agentmodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include "app/setup/importer.h"
#include "base/fs.h"
#include "base/paths.h"

namespace tavrin::app::shell {

namespace {

// The status file is small; anything larger is not ours.
constexpr size_t kMaxStatusFileSize = 1u << 20;

// Only phase and message are set; enrolled stays unset, so refresh decides enrollment from the
// phase.
AgentStatus madeUpStatus(const char* phase, const char* message) {
  AgentStatus s;
  s.phase = phase;
  s.message = message;
  return s;
}

// A helper that exists but is not executable counts as absent.
bool isExecutableFile(const std::string& path) {
  QFileInfo info(QString::fromStdString(path));
  return info.isFile() && info.isExecutable();
}

}  // namespace

std::string HelperPath() { return tavrin::platform::Get().helperExecutable; }
std::string StatusPath() { return tavrin::platform::Get().statusFile; }

AgentModel::AgentModel(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Shown until start's first refresh replaces it.
  status_ = madeUpStatus("not_enrolled", kInitialMessage);
  if (!options_.runner) options_.runner = platform::SystemPrivilegedRunner();
  if (options_.tempDir.isEmpty()) options_.tempDir = QDir::tempPath();
  location::LocationReporter::Options lo;
  lo.feedPath = options_.locationFeedPath.empty()
                    ? location::FeedPath(tavrin::platform::Get().telemetryDir)
                    : options_.locationFeedPath;
  // The reporter's clock goes through now(), so a clock injected in Options drives it too;
  // location_ is built last because the service is moved out of options_.
  lo.now = [this] { return now(); };
  location_ = std::make_unique<location::LocationReporter>(std::move(options_.locationService),
                                                           std::move(lo));
}

AgentModel::~AgentModel() = default;

QDateTime AgentModel::now() const {
  return options_.now ? options_.now() : QDateTime::currentDateTimeUtc();
}

void AgentModel::start() {
  QPointer<AgentModel> weak(this);
  // Installed before the first refresh so a sentence produced by that refresh's location update is
  // already captured; the QPointer drops calls after the model is gone.
  location_->onStatus = [weak](const QString& sentence) {
    if (!weak) return;
    weak->locationMessage_ = sentence;
    emit weak->changed();
  };
  refresh();
  timer_ = new QTimer(this);
  timer_->setInterval(options_.refreshIntervalMs);
  QObject::connect(timer_, &QTimer::timeout, this, &AgentModel::refresh);
  timer_->start();
}

void AgentModel::refresh() {
  // When the variable is set, its value replaces the configured status path.
  QByteArray preview = qgetenv("TAVRIN_AGENT_PREVIEW_STATUS");
  std::string path = qEnvironmentVariableIsSet("TAVRIN_AGENT_PREVIEW_STATUS")
                         ? preview.toStdString()
                         : options_.statusPath;
  std::optional<AgentStatus> next;
  // Reading one byte past the limit detects an oversized file instead of decoding a truncated one:
  // the limit is 1 << 20 = 1,048,576 bytes, so a file of 1,048,577 bytes is rejected.
  auto bytes = fs::ReadFile(path, kMaxStatusFileSize + 1);
  if (bytes && bytes->size() <= kMaxStatusFileSize) {
    if (auto decoded = DecodeAgentStatus(*bytes)) next = std::move(*decoded);
  }
  if (!next) {
    // The helper's presence picks which made-up status explains a silent daemon.
    setStatus(isExecutableFile(options_.helperPath)
                  ? madeUpStatus("update_required", kUpdateRequiredMessage)
                  : madeUpStatus("stopped", kStoppedMessage));
  } else {
    auto updated = Timestamp(next->updatedAt);
    // Until the daemon writes a status newer than the import, the import's
    // "connecting" stays on screen.
    if (lastImport_ && updated && *updated < *lastImport_) return;
    if (updated) {
      // Example: with no next check-in given, the limit is 60 + 30 = 90 seconds; a status updated
      // 100 s ago becomes "stopped" with the stale message, one 80 s old is kept. A future
      // timestamp gives a negative age and is never stale.
      double age = double(updated->msecsTo(now())) / 1000.0;
      double limit = double(next->nextCheckinSeconds.value_or(60)) + 30.0;
      if (age > limit) {
        next->phase = "stopped";
        next->message = kStaleMessage;
      }
    }
    setStatus(std::move(*next));
  }
  // An explicit enrolled flag wins; otherwise connected or offline counts as enrolled.
  bool enrolled = status_.enrolled.value_or(status_.phase == "connected" || status_.phase == "offline");
  location_->update(enrolled);
  if (onRefresh) onRefresh();
}

void AgentModel::setStatus(AgentStatus s) {
  status_ = std::move(s);
  emit changed();
}

QString AgentModel::title() const { return QString::fromStdString(Title(status_)); }

QString AgentModel::lastSeen() const { return QString::fromStdString(LastSeen(status_, now())); }

void AgentModel::choose() {
  // Without a chooser, or when it is cancelled, nothing is loaded.
  if (!chooser) return;
  if (auto path = chooser()) load(*path);
}

void AgentModel::load(const QString& path) {
  if (busy_) return;
  // A failed load sets error_ but leaves any earlier preview in place.
  error_.reset();
  auto preview = setup::LoadEnrollmentFile(path, now());
  if (preview) {
    profile_ = std::move(preview->profile);
    selectedData_ = std::move(preview->bytes);
  } else {
    error_ = preview.error();
  }
  emit changed();
}

void AgentModel::clearPreview() {
  profile_.reset();
  selectedData_.reset();
  emit changed();
}

void AgentModel::connect() {
  // Needs both a preview and no import already running.
  if (!selectedData_ || !profile_ || busy_) return;
  busy_ = true;
  error_.reset();
  emit changed();
  // The runner gets a copy in tempDir plus a digest of the bytes; if the copy cannot be written,
  // busy_ is reset and the error shown.
  auto copy = setup::WriteImportCopy(*selectedData_, options_.tempDir);
  if (!copy) {
    busy_ = false;
    error_ = QString::fromUtf8(kPrepareFailed);
    emit changed();
    return;
  }
  platform::PrivilegedRequest request =
      setup::BuildImportRequest(options_.helperPath, *copy, setup::DigestHex(*selectedData_));
  // Everything the worker needs is captured by value; the model is reached only through the
  // QPointer on the main thread, so a destroyed model drops the outcome.
  std::shared_ptr<platform::PrivilegedRunner> runner = options_.runner;
  setup::Profile profile = *profile_;
  QString copyPath = QString::fromStdString(*copy);
  QPointer<AgentModel> weak(this);
  // Only the approval prompt and the import itself run off the main thread;
  // the outcome is applied back on it.
  QThreadPool::globalInstance()->start([runner, request, copyPath, profile, weak] {
    platform::PrivilegedOutcome outcome = runner->Run(request);
    // The temporary copy is removed on the worker whatever the outcome.
    QFile::remove(copyPath);
    // Queued onto the application object so finishImport runs on the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, outcome, profile] {
          if (weak) weak->finishImport(outcome, profile);
        },
        Qt::QueuedConnection);
  });
}

void AgentModel::finishImport(platform::PrivilegedOutcome outcome, const setup::Profile& profile) {
  busy_ = false;
  switch (outcome) {
    case platform::PrivilegedOutcome::kSucceeded:
      // Stamps the success so refresh ignores older statuses; the preview is cleared, a made-up
      // "connecting" status is shown, and onRefresh rebuilds the menu without waiting for the next
      // poll.
      lastImport_ = now();
      profile_.reset();
      selectedData_.reset();
      status_ = madeUpStatus("connecting", "");
      status_.message = "Enrollment imported. Connecting to " + profile.baseURL + "\u2026";
      emit changed();
      if (onRefresh) onRefresh();
      return;
    // Cancel and failure keep the preview so the same file can be tried again.
    case platform::PrivilegedOutcome::kCancelled:
      error_ = QString::fromUtf8(kImportCancelled);
      break;
    case platform::PrivilegedOutcome::kFailed:
      error_ = QString::fromUtf8(kImportFailed);
      break;
  }
  emit changed();
}

}  // namespace tavrin::app::shell
