#include "app/lock/controller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "app/lock/bridgeurl.h"
#include "base/fs.h"
#include "base/paths.h"

namespace tavrin::app::lock {

namespace {

// The published snapshot is a few hundred bytes (a message is at most 2000);
// anything far larger is not the daemon's file.
constexpr size_t kMaxLockFile = 64 * 1024;

}  // namespace

ManagedLockController::ManagedLockController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (options_.lockFile.isEmpty()) {
    options_.lockFile = QString::fromStdString(tavrin::platform::Get().lockFile);
  }
}

ManagedLockController::~ManagedLockController() { closeWindows(); }

void ManagedLockController::start() {
  refresh();
  if (timer_ != nullptr) return;
  timer_ = new QTimer(this);
  timer_->setInterval(options_.pollIntervalMs);
  connect(timer_, &QTimer::timeout, this, &ManagedLockController::refresh);
  timer_->start();
}

bool ManagedLockController::isLocked() const { return state_ && state_->locked; }

std::vector<LockSurface*> ManagedLockController::windows() const {
  std::vector<LockSurface*> out;
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

void ManagedLockController::refresh() {
  auto bytes = fs::ReadFile(options_.lockFile.toStdString(), kMaxLockFile + 1);
  if (!bytes || bytes->size() > kMaxLockFile) return;
  auto next = DecodeLockState(*bytes);
  if (!next) return;
  const bool changed = LockChanged(state_, *next);
  state_ = std::move(*next);

  platform::Presentation& presentation = *options_.presentation;
  if (state_->locked) {
    // Saved once per lock: with no display at all the window list stays
    // empty, and saving again would take our own restricted set for the
    // user's.
    if (!showing_) previousOptions_ = presentation.options();
    showing_ = true;
    const std::vector<QRect> displays = presentation.displays();
    if (windows_.size() != displays.size() || changed) {
      closeWindows();
      showWindows();
    }
    if (windows_.empty()) showWindows();
    presentation.setOptions(platform::kLockPresentationOptions);
    const std::vector<QRect> now = presentation.displays();
    for (size_t i = 0; i < windows_.size() && i < now.size(); ++i) windows_[i]->place(now[i]);
    if (!windows_.empty()) windows_.front()->makeKey(windows());
    presentation.activateIgnoringOtherApps();
    request(QStringLiteral("presence"),
            {{QStringLiteral("command_uuid"), QString::fromStdString(state_->commandUUID)}}, nullptr);
  } else if (showing_) {
    closeWindows();
    presentation.setOptions(previousOptions_);
    showing_ = false;
  }
}

void ManagedLockController::showWindows() {
  const std::vector<QRect> displays = options_.presentation->displays();
  for (const QRect& frame : displays) {
    LockSurfaceSpec spec;
    spec.frame = frame;
    spec.level = aboveLoginWindow_ ? platform::ShieldLevel::kAboveLoginWindow
                                   : platform::ShieldLevel::kScreenSaver;
    spec.message = state_ && state_->message ? QString::fromStdString(*state_->message) : QString();
    spec.submit = submitFunction();
    if (auto w = options_.makeWindow(spec)) windows_.push_back(std::move(w));
  }
}

void ManagedLockController::closeWindows() {
  for (auto& w : windows_) w->close();
  windows_.clear();
}

SubmitFunction ManagedLockController::submitFunction() {
  QPointer<ManagedLockController> weak(this);
  return [weak](const QString& pin, std::function<void(bool)> completion) {
    // A controller that is gone never answers; its views go with it.
    if (!weak) return;
    weak->request(QStringLiteral("unlock"), {{QStringLiteral("pin"), pin}},
                  [weak, completion = std::move(completion)](bool ok) {
                    if (completion) completion(ok);
                    // The daemon has already published the release: take the
                    // windows down now rather than at the next tick.
                    if (ok && weak) weak->refresh();
                  });
  };
}

QNetworkAccessManager* ManagedLockController::network() {
  if (network_ == nullptr) {
    network_ = new QNetworkAccessManager(this);
    // The PIN goes straight to the loopback bridge, never through a proxy
    // from the environment, and a redirect is a refusal, not a new target.
    network_->setProxy(QNetworkProxy::NoProxy);
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
  return network_;
}

void ManagedLockController::request(const QString& route, const std::map<QString, QString>& body,
                                    std::function<void(bool)> completion) {
  std::optional<int> port;
  if (state_ && state_->url && state_->session) port = BridgePort(*state_->url);
  if (!port) {
    if (completion) completion(false);
    return;
  }
  QNetworkRequest req(BridgeRequestURL(*port, route));
  req.setTransferTimeout(options_.requestTimeoutMs);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  req.setRawHeader("X-Tavrin-Session", QByteArray::fromStdString(*state_->session));
  QJsonObject object;
  for (const auto& [key, value] : body) object.insert(key, value);
  QByteArray payload = QJsonDocument(object).toJson(QJsonDocument::Compact);

  QNetworkReply* reply = network()->post(req, payload);
  // The transfer time-out only notices a stalled exchange; this bounds the
  // whole request.
  QTimer::singleShot(options_.requestTimeoutMs, reply, [reply] {
    if (reply->isRunning()) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [reply, completion = std::move(completion)] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool ok = reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() == 200;
    reply->deleteLater();
    if (completion) completion(ok);
  });
}

}  // namespace tavrin::app::lock
