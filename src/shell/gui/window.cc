#include "shell/gui/window.h"

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/service_unit.h"
#include "shell/gui/desktop.h"
#include "shell/gui/settings_dialog.h"
#include "shell/gui/status_window.h"
#include "shell/program.h"
#include "shell/stop_signals.h"

namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The folder named after "--screenshot", or empty.
QString screenshot_dir(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0) return QString::fromLocal8Bit(argv[i + 1]);
  }
  return {};
}

}  // namespace

bool window_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless" || arg == "-headless") return false;
  }
  return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("QT_QPA_PLATFORM");
}

int run_window(Program& program, int argc, char** argv) {
  // Before Qt starts any thread, so that only the watcher below receives SIGTERM and SIGINT.
  block_stop_signals();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Reverse Proxy");
  QApplication::setQuitOnLastWindowClosed(false);

  ScreenDesktop desktop;
  SystemdUnitRegistrar registrar(std::string(kSystemUnitDir), find_systemctl());
  TForm1::Options options;
  options.use_tray = QSystemTrayIcon::isSystemTrayAvailable();
  TForm1 form(program, desktop, registrar, options);
  QObject::connect(&form, &TForm1::end_requested, &app, [] { QCoreApplication::exit(0); },
                   Qt::QueuedConnection);

  // A logout or a service manager stops the program the way "Terminate" does, without asking.
  StopSignalWatcher watcher([&form](int) {
    QMetaObject::invokeMethod(&form, [&form] { form.stop_and_end(); }, Qt::QueuedConnection);
  });

  form.FormCreate();
  form.show();

  const QString shots = screenshot_dir(argc, argv);
  if (!shots.isEmpty()) {
    QDir().mkpath(shots);
    QTimer::singleShot(1500, &form, [&form, shots] {
      form.showNormal();
      form.Button2Click();
      QTimer::singleShot(500, &form, [&form, shots] {
        auto* pages = form.findChild<QTabWidget*>("PageControl1");
        const int shown = pages->currentIndex();
        for (int i = 0; i < pages->count(); ++i) {
          pages->setCurrentIndex(i);
          form.grab().save(shots + QString("/status-%1.png").arg(i + 1));
        }
        pages->setCurrentIndex(shown);
        form.settings_dialog()->grab().save(shots + "/settings.png");
        form.stop_and_end();
      });
    });
  }
  return app.exec();
}
