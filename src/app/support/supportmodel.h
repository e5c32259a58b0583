#pragma once
// What the consent panel shows, and its two actions. The controller owns the
// model and fills it; the view draws it and redraws on every change. The
// texts of the three faces (request, connecting, sharing) are functions of
// the model so they are tested without drawing. QtCore only.

#include <QObject>
#include <QString>

#include <functional>

namespace tavrin::app::support {

class SupportModel : public QObject {
  Q_OBJECT

 public:
  explicit SupportModel(QObject* parent = nullptr) : QObject(parent) {}

  const QString& technician() const { return technician_; }
  const QString& mode() const { return mode_; }
  bool active() const { return active_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  void setTechnician(const QString& v) { set(technician_, v); }
  void setMode(const QString& v) { set(mode_, v); }
  void setActive(bool v) { set(active_, v); }
  void setBusy(bool v) { set(busy_, v); }
  void setError(const QString& v) { set(error_, v); }

  // Set by the controller; do nothing until then.
  std::function<void()> allow = [] {};
  std::function<void()> stop = [] {};

  bool control() const { return mode_ == QStringLiteral("control"); }

 signals:
  void changed();

 private:
  template <class T>
  void set(T& field, const T& v) {
    if (field == v) return;
    field = v;
    emit changed();
  }

  QString technician_;
  QString mode_ = QStringLiteral("view");
  bool active_ = false;
  bool busy_ = false;
  QString error_;
};

// The panel's texts for the model as it is now.
QString SymbolName(const SupportModel& m);    // "display" / "person.crop.circle.badge.checkmark"
QString TitleText(const SupportModel& m);
QString SentenceText(const SupportModel& m);
QString NoteText();
QString StopButtonText(const SupportModel& m);  // "Stop sharing" / "Decline"
QString AllowButtonText(const SupportModel& m); // only shown while not active

inline constexpr const char* kPanelTitle = "Tavrin \u00b7 Remote support";

// The restart notice's alert.
QString RestartMessage();
QString RestartInformative(const QString& application);
QString RestartButton();

}  // namespace tavrin::app::support
