#include "app/support/controller.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cmath>

#include "app/support/frame.h"
#include "app/support/inputevents.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"

namespace tavrin::app::support {

namespace {

// The published snapshot is small; anything far larger is not the daemon's.
constexpr size_t kMaxDesktopFile = 64 * 1024;
// A reply carries at most the relay's answer limit.
constexpr qint64 kMaxReply = 64000;

}  // namespace

RemoteSupportController::RemoteSupportController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), model_(new SupportModel(this)) {
  if (options_.desktopFile.isEmpty()) {
    options_.desktopFile = QString::fromStdString(tavrin::platform::Get().desktopFile);
  }
  if (!options_.now) {
    options_.now = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
  }
  if (!options_.systemSupported) options_.systemSupported = [] { return true; };
}

RemoteSupportController::~RemoteSupportController() {
  if (panel_) panel_->dismiss();
}

void RemoteSupportController::start() {
  QPointer<RemoteSupportController> weak(this);
  model_->allow = [weak] {
    if (weak) weak->allow();
  };
  model_->stop = [weak] {
    if (weak) weak->stop();
  };
  options_.session->observe([weak] {
    if (weak) weak->sessionEnded();
  });
  if (timer_ != nullptr) return;
  timer_ = new QTimer(this);
  timer_->setInterval(options_.tickMs);
  connect(timer_, &QTimer::timeout, this, &RemoteSupportController::tick);
  timer_->start();
}

void RemoteSupportController::shutdown() {
  stop();
  if (timer_ != nullptr) timer_->stop();
}

void RemoteSupportController::tick() {
  if (inAlert_) return;
  auto bytes = fs::ReadFile(options_.desktopFile.toStdString(), kMaxDesktopFile + 1);
  Result<DesktopState> decoded = Fail("desktop state too large");
  if (bytes && bytes->size() <= kMaxDesktopFile) decoded = DecodeDesktopState(*bytes);
  if (!bytes || !decoded) {
    if (accepted_) stop();
    return;
  }
  state_ = std::move(*decoded);

  // A restart notice waits while an invitation is on screen; each notice is
  // shown once. The alert is modal: the ticks pause until it is dismissed.
  if (state_->restart && !state_->support && restartID_ != state_->restart->id) {
    restartID_ = state_->restart->id;
    if (options_.showRestartNotice) {
      inAlert_ = true;
      if (timer_ != nullptr) timer_->stop();
      options_.showRestartNotice(QString::fromStdString(state_->restart->application));
      inAlert_ = false;
      if (timer_ != nullptr) timer_->start();
    }
  }

  if (!state_->support) {
    reset();
    return;
  }
  const Offer offer = *state_->support;
  // Expired at the current whole second.
  const auto nowSeconds = int64_t(std::floor(options_.now()));
  if (offer.expiresAt <= nowSeconds || dismissed_.count(offer.sessionID) != 0) {
    reset();
    return;
  }
  // An invitation that arrives while the screen is locked waits for unlock.
  if (options_.session->screenLocked() || !options_.session->onConsole()) {
    stop();
    return;
  }
  if (presentedID_ != offer.sessionID) {
    reset();
    presentedID_ = offer.sessionID;
    model_->setTechnician(QString::fromStdString(offer.technician));
    model_->setMode(QString::fromStdString(offer.mode));
    model_->setError(QString());
    QPointer<RemoteSupportController> weak(this);
    panel_ = options_.makePanel(*model_, [weak] {
      if (weak) weak->stop();
    });
    if (panel_) panel_->present();
  }

  if (requestInFlight_) return;
  if (wantsAccept_) {
    wantsAccept_ = false;
    allow();
    return;
  }
  if (model_->busy()) return;
  if (accepted_) {
    capture();
    return;
  }
  send("poll", nlohmann::json::object(), [this](const Reply& r) { consume(r); });
}

void RemoteSupportController::allow() {
  if (requestInFlight_) {
    wantsAccept_ = true;
    return;
  }
  if (!options_.systemSupported()) {
    model_->setError(QString::fromUtf8(kErrorSystem));
    return;
  }
  if (!options_.capture->allowed() && !options_.capture->requestAccess()) {
    model_->setError(QString::fromUtf8(kErrorScreenRecording));
    return;
  }
  if (model_->control() && !options_.input->trusted(true)) {
    model_->setError(QString::fromUtf8(kErrorAccessibility));
    return;
  }
  model_->setBusy(true);
  const uint64_t gen = generation_;
  std::optional<QRect> display = options_.capture->mainDisplay();
  if (generation_ != gen || !display || display->isEmpty()) {
    model_->setBusy(false);
    model_->setError(QString::fromUtf8(kErrorDisplay));
    return;
  }
  filter_ = display;
  send("accept", nlohmann::json::object(), [this](const Reply& r) { acceptReply(r); });
}

void RemoteSupportController::acceptReply(const Reply& reply) {
  model_->setBusy(false);
  if (reply && reply->is_object()) {
    auto status = reply->find("status");
    if (status != reply->end() && status->is_string() && *status == "active") {
      accepted_ = true;
      model_->setActive(true);
      model_->setError(QString());
      return;
    }
  }
  consume(reply);
}

void RemoteSupportController::capture() {
  if (!options_.systemSupported() || !filter_) return;
  if (!accepted_) return;
  if (!options_.capture->allowed() || (model_->control() && !options_.input->trusted(false))) {
    stop();
    return;
  }
  requestInFlight_ = true;
  const uint64_t gen = generation_;
  const QImage image = options_.capture->grab(FrameSize(filter_->size()));
  if (generation_ != gen || !accepted_) return;
  requestInFlight_ = false;
  std::optional<std::string> text = EncodeFrame(image);
  if (!text) {
    stop();
    return;
  }
  send("frame", nlohmann::json{{"jpeg", std::move(*text)}}, [this](const Reply& r) { consume(r); });
}

void RemoteSupportController::consume(const Reply& reply) {
  std::string status;
  if (reply && reply->is_object()) {
    auto it = reply->find("status");
    if (it != reply->end() && it->is_string()) status = it->get<std::string>();
  }
  if (status != "requested" && status != "active") {
    stop();
    return;
  }
  if (!accepted_ || status != "active" || !model_->control()) return;
  auto events = reply->find("events");
  if (events == reply->end() || !events->is_array() || !filter_) return;
  for (const auto& e : *events) {
    if (!e.is_object()) continue;
    int64_t sequence = 0;
    if (auto s = e.find("sequence"); s != e.end() && s->is_number_integer() && !s->is_number_unsigned()) {
      sequence = s->get<int64_t>();
    } else if (s != e.end() && s->is_number_unsigned()) {
      sequence = int64_t(std::min<uint64_t>(s->get<uint64_t>(), INT64_MAX));
    }
    if (sequence <= lastSequence_) continue;
    double expires = 0;
    if (auto x = e.find("expires_at"); x != e.end() && x->is_number()) expires = x->get<double>();
    if (!(options_.now() < expires)) continue;
    lastSequence_ = sequence;
    if (!options_.input->trusted(false)) continue;
    for (const auto& action : PlanEvent(e, *filter_)) options_.input->post(action);
  }
}

void RemoteSupportController::stop() {
  if (!presentedID_) return;
  dismissed_.insert(*presentedID_);
  const std::string action = accepted_ ? "stop" : "decline";
  accepted_ = false;
  model_->setActive(false);
  send(action, nlohmann::json::object(), nullptr);
  reset();
}

void RemoteSupportController::reset() {
  ++generation_;
  accepted_ = false;
  wantsAccept_ = false;
  model_->setActive(false);
  model_->setBusy(false);
  requestInFlight_ = false;
  presentedID_.reset();
  filter_.reset();
  lastSequence_ = 0;
  if (panel_) {
    panel_->dismiss();
    panel_.reset();
  }
}

QNetworkAccessManager* RemoteSupportController::network() {
  if (network_ == nullptr) {
    network_ = new QNetworkAccessManager(this);
    // Straight to the loopback relay: no proxy from the environment, and a
    // redirect is a failure, not a new target.
    network_->setProxy(QNetworkProxy::NoProxy);
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
  return network_;
}

void RemoteSupportController::send(const std::string& action, nlohmann::json extra,
                                   std::function<void(const Reply&)> completion) {
  auto done = [&completion] {
    if (completion) completion(std::nullopt);
  };
  if (!state_ || !presentedID_) return done();
  const QUrl url(QString::fromStdString(state_->url) + QStringLiteral("/support"), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("http") || url.host() != QStringLiteral("127.0.0.1") ||
      !url.userInfo().isEmpty()) {
    return done();
  }
  requestInFlight_ = true;
  const uint64_t gen = generation_;

  QNetworkRequest req(url);
  req.setTransferTimeout(options_.requestTimeoutMs);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  req.setRawHeader("X-Tavrin-Session", QByteArray::fromStdString(state_->session));
  if (!extra.is_object()) extra = nlohmann::json::object();
  extra["action"] = action;
  extra["session_id"] = *presentedID_;
  const QByteArray body = QByteArray::fromStdString(
      extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  QNetworkReply* reply = network()->post(req, body);
  // The transfer time-out only notices a stalled exchange; this bounds the
  // whole request.
  QTimer::singleShot(options_.requestTimeoutMs, reply, [reply] {
    if (reply->isRunning()) reply->abort();
  });
  QPointer<RemoteSupportController> weak(this);
  connect(reply, &QNetworkReply::finished, this, [weak, reply, gen, completion = std::move(completion)] {
    reply->deleteLater();
    if (!weak || weak->generation_ != gen) return;
    weak->requestInFlight_ = false;
    Reply parsed;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() == 200) {
      const QByteArray bytes = reply->read(kMaxReply + 1);
      if (bytes.size() <= kMaxReply) {
        auto j = json::Parse(std::string_view(bytes.constData(), size_t(bytes.size())));
        if (j && j->is_object()) parsed = std::move(*j);
      }
    }
    if (completion) completion(parsed);
  });
}

}  // namespace tavrin::app::support
