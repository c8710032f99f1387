/*
 * Decides whether a windowed run can work and then runs the Qt front end. window_wanted looks at
 * the arguments first, then the environment, and only for X does it try a real connection: an
 * abstract unix socket, then a filesystem one, or TCP, each through connect_within with a
 * two-second poll. run_window blocks the stop signals, builds the QApplication, desktop, registrar
 * and TForm1, and links end_requested to leaving the event loop. It turns signals from the watcher
 * thread into queued stop_and_end calls on the GUI thread. FormCreate must succeed before the
 * window is shown and the loop runs.
 */
#include "shell/gui/window.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/service_unit.h"
#include "shell/gui/desktop.h"
#include "shell/gui/settings_dialog.h"
#include "shell/gui/status_window.h"
#include "shell/program.h"
#include "shell/stop_signals.h"

namespace {

// An unset variable and one set to an empty string both count as absent, so "DISPLAY=" behaves
// like no DISPLAY.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Connects `fd` to `addr`, waiting at most two seconds.
bool connect_within(int fd, const sockaddr* addr, socklen_t len) {
  // Non-blocking, so connect returns EINPROGRESS at once instead of waiting for the kernel's own
  // time-out; both callers close the descriptor afterwards, so the flag is never restored.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  // A return of 0 (time-out) or -1 (error) is a failure; writability only says the attempt ended,
  // so SO_ERROR below tells success from refusal.
  if (poll(&p, 1, 2000) != 1) return false;
  int err = 0;
  socklen_t err_len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

bool unix_reachable(const std::string& path, bool abstract) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte in sun_path[0], which the zero-initialised struct
  // already holds, so the path is copied one byte further in.
  size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path + offset, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The length counts exactly the bytes used and no trailing NUL, because for abstract sockets the
  // kernel takes the whole length as the name; "/tmp/.X11-unix/X0" is 17 bytes, so 18 after the
  // offset.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  bool ok = connect_within(fd, reinterpret_cast<sockaddr*>(&a), len);
  close(fd);
  return ok;
}

bool tcp_reachable(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // The hints leave the family open, so each address getaddrinfo returns is tried until one
  // connects.
  for (addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    ok = connect_within(fd, ai->ai_addr, ai->ai_addrlen);
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

// The folder named after "--screenshot", or empty.
QString screenshot_dir(int argc, char** argv) {
  // `i + 1 < argc` ignores a trailing "--screenshot" with no folder; the first occurrence wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0) return QString::fromLocal8Bit(argv[i + 1]);
  }
  return {};
}

}  // namespace

bool x_display_reachable(std::string_view display) {
  // "host:10.0" splits into host "host" and rest "10.0"; ":0" gives an empty host.
  size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(display.substr(0, colon));
  std::string_view rest = display.substr(colon + 1);
  int number = 0;
  size_t digits = 0;
  // Only leading digits count, so the ".0" screen suffix is ignored; the guard stops after at most
  // five digits, so the number cannot overflow.
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && number < 10000) {
    number = number * 10 + (rest[digits++] - '0');
  }
  if (digits == 0) return false;
  // ":3" or "unix:3" probes "/tmp/.X11-unix/X3", first as an abstract name, then as a file.
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return unix_reachable(path, true) || unix_reachable(path, false);
  }
  // "host:10.0" tries TCP port 6010.
  return tcp_reachable(host, 6000 + number);
}

bool window_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless" || arg == "-headless") return false;
  }
  // Wayland or an explicit Qt platform such as "offscreen" is taken as it is, with no connection
  // test.
  if (env_set("QT_QPA_PLATFORM") || env_set("WAYLAND_DISPLAY")) return true;
  if (!env_set("DISPLAY")) return false;
  // Qt ends the process when it cannot open the display: a stale DISPLAY (a closed remote
  // session) runs the program headless instead.
  const char* display = std::getenv("DISPLAY");
  if (x_display_reachable(display)) return true;
  std::cerr << "vexoproxy: the display " << display
            << " cannot be reached: running without the status window" << std::endl;
  return false;
}

int run_window(Program& program, int argc, char** argv) {
  // Before Qt starts any thread, so that only the watcher below receives SIGTERM and SIGINT.
  block_stop_signals();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Reverse Proxy");
  // Hiding the window to the tray must not end the loop; only end_requested does.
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
    // The watcher thread must not touch widgets, so the call is queued to the GUI thread; the
    // watcher is declared after form and is destroyed first.
    QMetaObject::invokeMethod(&form, [&form] { form.stop_and_end(); }, Qt::QueuedConnection);
  });

  // On failure the event loop never runs and the window is never shown.
  if (!form.FormCreate()) return 1;
  form.show();

  const QString shots = screenshot_dir(argc, argv);
  if (!shots.isEmpty()) {
    QDir().mkpath(shots);
    QTimer::singleShot(1500, &form, [&form, shots] {
      form.showNormal();
      form.Button2Click();
      QTimer::singleShot(500, &form, [&form, shots] {
        auto* pages = form.findChild<QTabWidget*>("PageControl1");
        // The visible tab is remembered so that the window looks unchanged after the grabs.
        const int shown = pages->currentIndex();
        for (int i = 0; i < pages->count(); ++i) {
          pages->setCurrentIndex(i);
          form.grab().save(shots + QString("/status-%1.png").arg(i + 1));
        }
        pages->setCurrentIndex(shown);
        form.settings_dialog()->grab().save(shots + "/settings.png");
        // stop_and_end emits end_requested, so the screenshot run ends through the normal path
        // with status 0.
        form.stop_and_end();
      });
    });
  }
  return app.exec();
}
