/*
 * Derives every text the consent panel and the restart alert show from the model's active, busy
 * and mode state, so the panel's three faces can be checked as plain strings. Sharing wording
 * applies whenever active is set, and request wording applies otherwise.
 */
#include "app/support/supportmodel.h"

namespace tavrin::app::support {

QString SymbolName(const SupportModel& m) {
  return m.active() ? QStringLiteral("display") : QStringLiteral("person.crop.circle.badge.checkmark");
}

QString TitleText(const SupportModel& m) {
  return m.active() ? QStringLiteral("Your screen is being shared") : QStringLiteral("Remote support request");
}

// Technician name, then the verb for the face, then the mode's scope. For example, "Alex" in
// control mode before sharing gives "Alex is requesting permission to view your main display and
// control your keyboard and mouse."
QString SentenceText(const SupportModel& m) {
  if (m.active()) {
    return m.technician() + QStringLiteral(" can ") +
           (m.control() ? QStringLiteral("see your main display and use your keyboard and mouse")
                        : QStringLiteral("see your main display")) +
           QStringLiteral(".");
  }
  return m.technician() + QStringLiteral(" is requesting permission to ") +
         (m.control() ? QStringLiteral("view your main display and control your keyboard and mouse")
                      : QStringLiteral("view your main display")) +
         QStringLiteral(".");
}

QString NoteText() {
  return QStringLiteral(
      "Close private documents before allowing access. You can stop at any time. The session lasts "
      "up to 20 minutes and ends if either person disconnects.");
}

QString StopButtonText(const SupportModel& m) {
  return m.active() ? QStringLiteral("Stop sharing") : QStringLiteral("Decline");
}

QString AllowButtonText(const SupportModel& m) {
  // Busy is checked before mode, so while connecting the label stays "Connecting…" whichever mode
  // was asked for.
  if (m.busy()) return QStringLiteral("Connecting\u2026");
  return QStringLiteral("Allow ") +
         (m.control() ? QStringLiteral("view and control") : QStringLiteral("screen sharing"));
}

QString RestartMessage() { return QStringLiteral("Restart when you\u2019re ready"); }

// The application name leads the sentence, so "Safari" gives "Safari was changed by your IT
// team…".
QString RestartInformative(const QString& application) {
  return application +
         QStringLiteral(" was changed by your IT team and needs a restart. Save your work, then choose "
                        "Restart from the Apple menu. Tavrin will not restart your Mac automatically.");
}

QString RestartButton() { return QStringLiteral("Got it"); }

}  // namespace tavrin::app::support
