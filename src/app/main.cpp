// Tavrin Agent: one executable, four modes, chosen from the command line in a
// fixed order. An argument selects a mode only when it equals the option
// exactly ("--lock-session=1" selects nothing).

#include <QApplication>

#include "app/launch.h"
#include "app/modes.h"
#include "app/platform/location_service.h"
#include "app/shell/agentdelegate.h"
#include "app/shell/instance.h"
#include "app/shell/setupwindow.h"

int main(int argc, char** argv) {
  using namespace tavrin::app;
  // The app reports every outcome as a sentence on screen and logs nothing,
  // not even the toolkit's own diagnostics.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  const LaunchMode mode = ChooseMode(argc, argv);
  if (mode == LaunchMode::kCreateRecoveryAdmin) return RunCreateRecoveryAdmin(argc, argv);
  if (mode == LaunchMode::kLockSession) return RunLockSession();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavrin Agent"));
  QApplication::setApplicationVersion(QStringLiteral(TAVRIN_APP_VERSION));
  Q_INIT_RESOURCE(tavrin_app);
  if (mode == LaunchMode::kLoginWindow) return RunLoginWindow(app, argc, argv);

  // Any other argument that is not an option is a file opened with the app.
  QStringList files;
  const QStringList args = QApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (!args[i].startsWith(QLatin1Char('-'))) files << args[i];
  }
  shell::InstanceChannel channel(shell::DefaultInstanceName());
  if (channel.forwardToRunning(files)) return 0;

  shell::AgentModel::Options options;
  options.locationService = platform::SystemLocationService();
  shell::AgentDelegate::Deps deps;
  deps.model = std::make_unique<shell::AgentModel>(std::move(options));
  shell::AgentDelegate delegate(std::move(deps));
  channel.onReopen = [&delegate] { delegate.applicationShouldHandleReopen(delegate.window()->isVisible()); };
  channel.onOpen = [&delegate](const QStringList& f) { delegate.applicationOpen(f); };
  channel.listen();
  delegate.applicationDidFinishLaunching(WantsBackground(argc, argv));
  delegate.applicationOpen(files);
  return app.exec();
}
