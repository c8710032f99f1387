// The status window and the settings dialog driven through their controls, on Qt's offscreen
// platform, over a real Program whose servers listen on free loopback ports in a scratch folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/service_unit.h"
#include "shell/gui/desktop.h"
#include "shell/gui/settings_dialog.h"
#include "shell/gui/status_window.h"
#include "shell/program.h"
#include "store/app_state.h"
#include "store/settings.h"

namespace {

// One recorded message box; FakeDesktop keeps these in the order they were raised.
struct Box {
  QString title, text;
};

// Answers the boxes itself and records them; "opens" URLs as told.
class FakeDesktop : public Desktop {
 public:
  // Returns at once, so the code under test goes on as though OK had been clicked.
  void inform(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({title, text});
  }
  bool ask(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({title, text});
    // Gives whatever answer_yes holds, which a test sets before the click that raises the box.
    return answer_yes;
  }
  // Every URL is recorded, failed ones too. With open_error set, that text comes back as the
  // reason and the result is false.
  bool open_url(const QString& url, QString& error) override {
    opened.push_back(url);
    if (!open_error.isEmpty()) error = open_error;
    return open_error.isEmpty();
  }
  // Titles only, for comparing the order of boxes without their long texts.
  QStringList titles() const {
    QStringList t;
    for (const Box& b : boxes) t << b.title;
    return t;
  }

  std::vector<Box> boxes;
  bool answer_yes = true;
  QString open_error;  // non-empty: opening fails with it
  QStringList opened;
};

// A socket bound to 127.0.0.1; port 0 picks a free one. Listens when asked.
class BoundSocket {
 public:
  explicit BoundSocket(int port = 0, bool listening = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) qFatal("bind failed");
    if (listening) listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing on destruction frees the port again.
  ~BoundSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A single blocking connect to loopback; true means something is listening on the port.
bool can_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Reads the kernel's chosen port; the temporary socket is destroyed at the end of the expression,
// which releases the port for the caller to bind.
int free_port() { return BoundSocket().port(); }

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string read_file(const QString& path) {
  std::ifstream in(path.toStdString());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One program with its window: a scratch program folder whose settings name free ports, a fake
// desktop, a unit folder of its own and a recording systemctl.
struct Rig {
  // The scratch data/settings.ini is written before the Program and the window exist, so start-up
  // reads these ports and the loopback address. The default service port is picked fresh for each
  // Rig.
  explicit Rig(ProgramOptions options = {}, int serviceport = free_port(), bool tray = false) {
    options.appdir = dir.path().toStdString();
    prefrec prefs;
    prefs.serviceport = serviceport;
    prefs.adminport = free_port();
    prefs.bindto = "127.0.0.1";
    // The data folder is made before savesettings writes into it.
    real_file_system().create_dirs(options.appdir + "/data");
    savesettings(real_file_system(), options.appdir, prefs);
    QDir(dir.path()).mkdir("units");
    // The registrar writes unit files into the rig's own "units" folder. Instead of running
    // systemctl, it records argv[1], the subcommand, and reports success with 0.
    registrar = std::make_unique<SystemdUnitRegistrar>(
        (dir.path() + "/units").toStdString(), [this](const std::vector<std::string>& argv) {
          systemctl_calls.push_back(QString::fromStdString(argv.at(1)));
          return 0;
        });
    program = std::make_unique<Program>(options);
    TForm1::Options window;
    window.processor_check = false;
    window.use_tray = tray;
    // The window is built over the Program, the fake desktop and the registrar, so all three must
    // outlive it.
    form = std::make_unique<TForm1>(*program, desktop, *registrar, window);
    // From here on the spies count end_requested and record every caption change; tests clear
    // `titles` to start from a known point.
    ended = std::make_unique<QSignalSpy>(form.get(), &TForm1::end_requested);
    titles = std::make_unique<QSignalSpy>(form.get(), &QWidget::windowTitleChanged);
  }
  // The window and then the Program go first, while the fake desktop, registrar and scratch folder
  // they refer to still exist.
  ~Rig() {
    form.reset();
    program.reset();
  }

  AppState& state() { return program->state(); }
  // A control of the status window; dialog_child: of the settings dialog (both have a Button1).
  template <class T>
  T* child(const char* name) {
    // A missing control ends the run through qFatal instead of handing back a null pointer.
    T* w = form->findChild<T*>(name);
    if (w == nullptr) qFatal("no control %s", name);
    return w;
  }
  template <class T>
  T* dialog_child(const char* name) {
    T* w = form->settings_dialog()->findChild<T*>(name);
    if (w == nullptr) qFatal("no dialog control %s", name);
    return w;
  }
  QStringList captions() const {
    QStringList c;
    // Each recorded signal carries the new title as its first argument, so the list holds every
    // caption since the spy was made or last cleared.
    for (const QList<QVariant>& args : *titles) c << args.at(0).toString();
    return c;
  }
  prefrec saved() {
    prefrec p;
    // Reads the file back from disk, so tests see what was saved rather than the settings held in
    // memory.
    loadsettings(real_file_system(), dir.path().toStdString(), p);
    return p;
  }

  QTemporaryDir dir;
  FakeDesktop desktop;
  QStringList systemctl_calls;
  std::unique_ptr<SystemdUnitRegistrar> registrar;
  std::unique_ptr<Program> program;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<QSignalSpy> ended, titles;
};

// The exact text that both the Terminate button and the settings restart path are expected to ask
// with.
const QString kStopQuestion =
    "Are you sure you wish to close this application?  This will turn off your Reverse Proxy and "
    "Admin tools.  Note that this does not stop the service - though the program itself is no "
    "longer running or in memory.";

// The last four captions of every stop sequence: the job count once no request is left, then the
// three stages.
const QStringList kStopTail = {"Jobs... (0)", "Suspending...", "Stopping...", "Ready to close!"};

}  // namespace

class GuiTest : public QObject {
  Q_OBJECT

 private slots:
  void startupFollowsSwitches_data();
  void startupFollowsSwitches();
  void listenerFailureShowsBoxAndStartupGoesOn();
  void unreadableSettingsStopStartup();
  void startsMinimizedOnlyWithTray();
  void countersShownOnlyWithUpdate();
  void debugLogCheckBoxSwitchesWriter();
  void lateRepaintRequestsAfterWindowIsGone();
  void shutdownCaptionsWaitForRequestInFlight();
  void terminateAsks_data();
  void terminateAsks();
  void settingsOk_data();
  void settingsOk();
  void settingsSaveFailureKeepsOldSettings();
  void adminOpensBrowser();
  void installAndUninstallService();
};

void GuiTest::startupFollowsSwitches_data() {
  QTest::addColumn<bool>("devmode");
  QTest::addColumn<bool>("nodevwarn");
  QTest::addColumn<QStringList>("boxes");
  QTest::addColumn<QString>("tab");
  // Rows: devmode shows its warning box unless nodevwarn is also set, and devmode opens on
  // TabSheet3 while a plain start opens on TabSheet1.
  QTest::addRow("plain") << false << false << QStringList{} << "TabSheet1";
  QTest::addRow("devmode") << true << false << QStringList{"Warning|Devmode is active!"}
                           << "TabSheet3";
  QTest::addRow("devmode nodevwarn") << true << true << QStringList{} << "TabSheet3";
}

void GuiTest::startupFollowsSwitches() {
  QFETCH(bool, devmode);
  QFETCH(bool, nodevwarn);
  QFETCH(QStringList, boxes);
  QFETCH(QString, tab);
  ProgramOptions options;
  options.devmode = devmode;
  options.nodevwarn = nodevwarn;
  Rig rig(options);
  // Until FormCreate runs start-up, the caption is "Loading...".
  QCOMPARE(rig.form->windowTitle(), QString("Loading..."));
  rig.form->FormCreate();

  QStringList shown;
  for (const Box& b : rig.desktop.boxes) shown << b.title + "|" + b.text;
  QCOMPARE(shown, boxes);
  auto* pages = rig.child<QTabWidget>("PageControl1");
  QCOMPARE(pages->currentWidget()->objectName(), tab);
  QCOMPARE(rig.child<QCheckBox>("CheckBox1")->isChecked(), devmode);
  // Devmode also switches counter updating on, which CheckBox1 mirrors.
  QCOMPARE(rig.state().updateswitch.get(), devmode);

  const QString title = QString::fromStdString(rig.program->window_title());
  // The title must be the product name with "v1." and two groups of three digits.
  QVERIFY2(QRegularExpression("^vexo Reverse Proxy v1\\.\\d{3}\\.\\d{3}$").match(title).hasMatch(),
           qPrintable(title));
  QCOMPARE(rig.form->windowTitle(), title);
  QCOMPARE(pages->tabText(0), title);
  QCOMPARE(pages->tabText(1), QString("Helm"));
  QCOMPARE(pages->tabText(2), QString("Stat"));
  QCOMPARE(rig.child<QLabel>("Label1")->text(), title);
  QVERIFY(rig.child<QLabel>("Label2")->text().startsWith("Processor: "));
  // The counter labels stay blank right after start-up, even in devmode where updating is on.
  for (const char* name : {"Label3", "Label4", "Label5", "Label10"}) {
    QCOMPARE(rig.child<QLabel>(name)->text(), QString());
  }
  // Both servers are up.
  QVERIFY(can_connect(rig.program->service_port()));
  QVERIFY(can_connect(rig.program->admin_port()));
}

void GuiTest::listenerFailureShowsBoxAndStartupGoesOn() {
  // A listening socket already holds the port the settings name as the service port, so the
  // program's service listener cannot bind it.
  BoundSocket taken(0, true);
  Rig rig({}, taken.port());
  rig.form->FormCreate();
  // Exactly one box appears, its title naming the port and its text the system's error. Start-up
  // still finishes: the admin server answers and the final title is set.
  QCOMPARE(rig.desktop.titles(), QStringList{QString("Listener on port %1").arg(taken.port())});
  QCOMPARE(rig.desktop.boxes[0].text, QString("Address already in use"));
  QVERIFY(can_connect(rig.program->admin_port()));
  QVERIFY(rig.form->windowTitle().startsWith("vexo Reverse Proxy v1."));
}

void GuiTest::unreadableSettingsStopStartup() {
  Rig rig;
  const QString ini = rig.dir.path() + "/data/settings.ini";
  QVERIFY(QFile::remove(ini));
  // A folder at the settings path cannot be read as a file. FormCreate then returns false and
  // shows one "Start-up Error" box.
  QVERIFY(QDir().mkpath(ini));  // exists but cannot be read as a file
  QVERIFY(!rig.form->FormCreate());
  QCOMPARE(rig.desktop.titles(), QStringList{"Start-up Error"});
  QVERIFY2(rig.desktop.boxes[0].text.startsWith("The program cannot start: EInOutError: "),
           qPrintable(rig.desktop.boxes[0].text));
  // A failed start-up does not write fresh settings over the path.
  QVERIFY(QFileInfo(ini).isDir());  // nothing was written over it
}

void GuiTest::startsMinimizedOnlyWithTray() {
  // Each case gets a fresh rig, first without a tray and then with one.
  for (bool tray : {false, true}) {
    Rig rig({}, free_port(), tray);
    rig.form->FormCreate();
    rig.form->show();
    // Exposure is required only without a tray, because with a tray the window hides itself.
    QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()) || tray);
    if (tray) {
      QTRY_VERIFY_WITH_TIMEOUT(!rig.form->isVisible(), 5000);
      QVERIFY(rig.form->tray_icon()->isVisible());
      // Panel1Click brings the hidden window back.
      rig.form->Panel1Click();
      QVERIFY(rig.form->isVisible());
    } else {
      // The short wait gives any hiding step time to happen before the window is checked as still
      // visible.
      QTest::qWait(50);
      QVERIFY(rig.form->isVisible());
      QVERIFY(!rig.form->tray_icon()->isVisible());
    }
  }
}

void GuiTest::countersShownOnlyWithUpdate() {
  Rig rig;
  rig.form->FormCreate();
  AppState& s = rig.state();
  auto* get = rig.child<QLabel>("Label4");
  s.getcount.set(5);
  s.headcount.set(2);
  // With updating off, a repaint request leaves the label blank even after queued events run.
  rig.program->update_labels();
  QCoreApplication::processEvents();
  QCOMPARE(get->text(), QString());

  // Turning updating on fills every label at once, without processing events: get 5, head 2, and 0
  // for the two other counters.
  rig.child<QCheckBox>("CheckBox1")->click();
  QVERIFY(s.updateswitch.get());
  QCOMPARE(get->text(), QString("5"));
  QCOMPARE(rig.child<QLabel>("Label3")->text(), QString("2"));
  QCOMPARE(rig.child<QLabel>("Label5")->text(), QString("0"));
  QCOMPARE(rig.child<QLabel>("Label10")->text(), QString("0"));

  // Connection threads raise the counter and ask for a repaint.
  std::thread worker([&] {
    // 200 increments from another thread, each followed by a repaint request, the way connection
    // threads do it.
    for (int i = 0; i < 200; ++i) {
      s.getcount.increment();
      rig.program->update_labels();
    }
  });
  worker.join();
  // QTRY_COMPARE keeps processing events until the queued repaints land: 5 + 200 = 205.
  QTRY_COMPARE(get->text(), QString("205"));

  rig.child<QCheckBox>("CheckBox1")->click();
  // Once updating is off, the count rises to 206 but the label keeps 205, even after a direct
  // updatelabels call.
  QVERIFY(!s.updateswitch.get());
  s.getcount.increment();
  rig.form->updatelabels();
  QCoreApplication::processEvents();
  QCOMPARE(get->text(), QString("205"));
}

void GuiTest::debugLogCheckBoxSwitchesWriter() {
  ProgramOptions options;
  options.debuglog = true;  // --debuglog: the box starts checked
  Rig rig(options);
  rig.form->FormCreate();
  auto* box = rig.child<QCheckBox>("CheckBox2");
  QCOMPARE(box->text(), QString("Write to Debug Log (degrades performance)"));
  QVERIFY(box->isChecked());
  QVERIFY(rig.state().debuglog.get());
  box->click();
  QVERIFY(!rig.state().debuglog.get());
  box->click();
  QVERIFY(rig.state().debuglog.get());
}

// The Program outlives its window: a connection thread that finishes a request after the window
// is destroyed still calls update_labels.
void GuiTest::lateRepaintRequestsAfterWindowIsGone() {
  Rig rig;
  rig.form->FormCreate();
  rig.child<QCheckBox>("CheckBox1")->click();
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      rig.program->update_labels();
      calls.fetch_add(1);
    }
  });
  // Waits until the worker is clearly running before the window goes away.
  QTRY_VERIFY(calls.load() > 100);
  // The window is destroyed while the worker is still making repaint requests.
  rig.form.reset();
  const int at_reset = calls.load();
  // The worker must make over 100 more calls with no window, proving that update_labels keeps
  // working on its own.
  QTRY_VERIFY(calls.load() > at_reset + 100);
  stop.store(true);
  worker.join();
}

void GuiTest::shutdownCaptionsWaitForRequestInFlight() {
  Rig rig;
  rig.form->FormCreate();
  const int service = rig.program->service_port();
  AppState& s = rig.state();
  // One request counted as active makes the stop sequence wait for it.
  s.activerequests.increment();  // a proxied request in progress
  bool flag_seen = false;
  QString caption_seen;
  // Runs inside the shutdown wait, which keeps processing events.
  QTimer::singleShot(300, [&] {
    // The timer fires inside that wait. It captures the shutdown flag, already set, and the
    // caption "Jobs... (1)", then ends the request so the wait can finish.
    flag_seen = s.shutdownflag.get();
    caption_seen = rig.form->windowTitle();
    s.activerequests.decrement();
  });
  // Cleared so that only captions caused by the Shutdown click are counted.
  rig.titles->clear();
  rig.child<QPushButton>("Button1")->click();

  QVERIFY(flag_seen);
  QCOMPARE(caption_seen, QString("Jobs... (1)"));
  QStringList captions = rig.captions();
  QCOMPARE(captions.first(), QString("Jobs... (1)"));
  QCOMPARE(captions.mid(captions.size() - 4), kStopTail);
  // Five captions in all: "Jobs... (1)" first, then kStopTail, whose "Jobs... (0)" follows the
  // request's end.
  QCOMPARE(captions.size(), 5);
  // Stopped but still running: no end, the listeners are closed.
  QCOMPARE(rig.ended->count(), 0);
  // Shutdown closes both listeners, yet end_requested stays at 0 because the program keeps
  // running.
  QVERIFY(!can_connect(service));
  QVERIFY(!can_connect(rig.program->admin_port()));
}

void GuiTest::terminateAsks_data() {
  QTest::addColumn<bool>("shutdown_first");
  QTest::addColumn<bool>("yes");
  QTest::addColumn<QStringList>("captions");
  QTest::addColumn<bool>("ends");
  // Rows: No changes nothing; Yes runs the stop sequence and ends the program; after Shutdown, Yes
  // ends it with no second stop and so no captions.
  QTest::addRow("no changes nothing") << false << false << QStringList{} << false;
  QTest::addRow("yes stops and ends") << false << true << kStopTail << true;
  QTest::addRow("after Shutdown no second stop") << true << true << QStringList{} << true;
}

void GuiTest::terminateAsks() {
  QFETCH(bool, shutdown_first);
  QFETCH(bool, yes);
  QFETCH(QStringList, captions);
  QFETCH(bool, ends);
  Rig rig;
  rig.form->FormCreate();
  const QString before = rig.form->windowTitle();
  if (shutdown_first) rig.child<QPushButton>("Button1")->click();
  rig.titles->clear();
  rig.desktop.answer_yes = yes;
  rig.child<QPushButton>("Button5")->click();

  // The question box comes every time, even after Shutdown.
  QCOMPARE(rig.desktop.boxes.size(), size_t{1});
  QCOMPARE(rig.desktop.boxes[0].title, QString("Stopping Program"));
  QCOMPARE(rig.desktop.boxes[0].text, kStopQuestion);
  QCOMPARE(rig.captions(), captions);
  QCOMPARE(rig.ended->count(), ends ? 1 : 0);
  // The shutdown flag is set either by Yes or by the earlier Shutdown.
  QCOMPARE(rig.state().shutdownflag.get(), yes || shutdown_first);
  if (!yes) {
    QCOMPARE(rig.form->windowTitle(), before);
    QVERIFY(can_connect(rig.program->service_port()));
  }
}

void GuiTest::settingsOk_data() {
  // "$S" and "$A" stand for the rig's service and admin ports.
  QTest::addColumn<QString>("service");
  QTest::addColumn<QString>("admin");
  QTest::addColumn<QString>("bind");
  QTest::addColumn<QString>("saved_service");
  QTest::addColumn<QString>("saved_admin");
  QTest::addColumn<QString>("saved_bind");
  QTest::addColumn<QStringList>("boxes");
  // Rows: unchanged fields raise no box; equal ports raise "Setup Error" and keep the old values;
  // a service port that is not a number is saved as 80; an address padded with spaces is saved
  // trimmed. The last two both ask for a restart.
  QTest::addRow("unchanged") << "$S" << "$A" << "127.0.0.1" << "$S" << "$A" << "127.0.0.1"
                             << QStringList{};
  QTest::addRow("equal ports restored") << "$A" << "$A" << "127.0.0.1" << "$S" << "$A"
                                        << "127.0.0.1" << QStringList{"Setup Error"};
  QTest::addRow("not a number") << "abc" << "$A" << "127.0.0.1" << "80" << "$A" << "127.0.0.1"
                                << QStringList{"Action Required"};
  QTest::addRow("only the address, trimmed") << "$S" << "$A" << "  0.0.0.0 " << "$S" << "$A"
                                             << "0.0.0.0" << QStringList{"Action Required"};
}

void GuiTest::settingsOk() {
  QFETCH(QString, service);
  QFETCH(QString, admin);
  QFETCH(QString, bind);
  QFETCH(QString, saved_service);
  QFETCH(QString, saved_admin);
  QFETCH(QString, saved_bind);
  QFETCH(QStringList, boxes);
  Rig rig;
  rig.form->FormCreate();
  const QString s = QString::number(rig.program->service_port());
  const QString a = QString::number(rig.program->admin_port());
  // Replaces "$S" and "$A" with the rig's real ports, in the inputs and in the expected values
  // alike.
  auto ports = [&](QString v) { return v.replace("$S", s).replace("$A", a); };

  rig.child<QPushButton>("Button2")->click();  // "Setup..."
  TForm2* dialog = rig.form->settings_dialog();
  QVERIFY(dialog->isVisible());
  QCOMPARE(dialog->windowTitle(), QString("Settings"));
  // The dialog opens showing the current settings.
  QCOMPARE(rig.dialog_child<QLineEdit>("Edit1")->text(), s);
  QCOMPARE(rig.dialog_child<QLineEdit>("Edit2")->text(), a);
  QCOMPARE(rig.dialog_child<QLineEdit>("Edit3")->text(), QString("127.0.0.1"));

  rig.dialog_child<QLineEdit>("Edit1")->setText(ports(service));
  rig.dialog_child<QLineEdit>("Edit2")->setText(ports(admin));
  rig.dialog_child<QLineEdit>("Edit3")->setText(bind);
  // The dialog's OK button; the dialog must close whether or not a box appears.
  rig.dialog_child<QPushButton>("Button1")->click();

  QVERIFY(!dialog->isVisible());
  QCOMPARE(rig.desktop.titles(), boxes);
  prefrec saved = rig.saved();
  QCOMPARE(QString::number(saved.serviceport), ports(saved_service));
  QCOMPARE(QString::number(saved.adminport), ports(saved_admin));
  QCOMPARE(QString::fromStdString(saved.bindto), saved_bind);
  // The settings held in memory match what was written to disk.
  QCOMPARE(rig.state().prefs.serviceport, saved.serviceport);
  // A restart box means the program stops itself: end_requested fires once, the program is shut
  // down, and the last caption is "Ready to close!".
  const bool restart = boxes.contains("Action Required");
  if (restart) {
    QCOMPARE(rig.desktop.boxes.back().text,
             QString("Please note - after changing port numbers or bound IP you should restart "
                     "the application - click OK now to close the application automatically. "
                     "You will need to restart the program manually."));
  }
  if (boxes.contains("Setup Error")) {
    QCOMPARE(rig.desktop.boxes[0].text, QString("The port numbers cannot be the same."));
  }
  // A change ends the program after the stop sequence; otherwise it keeps serving.
  QCOMPARE(rig.ended->count(), restart ? 1 : 0);
  QCOMPARE(rig.program->is_shut_down(), restart);
  QCOMPARE(rig.captions().endsWith("Ready to close!"), restart);
}

void GuiTest::settingsSaveFailureKeepsOldSettings() {
  Rig rig;
  rig.form->FormCreate();
  const prefrec before = rig.state().prefs;
  // A folder where the file should be: the replacing rename fails.
  const QString ini = rig.dir.path() + "/data/settings.ini";
  QVERIFY(QFile::remove(ini));
  // mkpath leaves settings.ini as a folder with a child "x" inside it.
  QVERIFY(QDir().mkpath(ini + "/x"));
  rig.form->Button2Click();
  rig.dialog_child<QLineEdit>("Edit1")->setText("4711");
  rig.dialog_child<QPushButton>("Button1")->click();

  QCOMPARE(rig.desktop.titles(), QStringList{"Setup Error"});
  QVERIFY2(rig.desktop.boxes[0].text.startsWith("The settings could not be saved."),
           qPrintable(rig.desktop.boxes[0].text));
  // A failed save keeps the port held in memory, shows no restart box and leaves the program
  // running.
  QCOMPARE(rig.state().prefs.serviceport, before.serviceport);
  QCOMPARE(rig.ended->count(), 0);
  QVERIFY(!rig.program->is_shut_down());
}

void GuiTest::adminOpensBrowser() {
  Rig rig;
  rig.form->FormCreate();
  const QString url = QString("http://127.0.0.1:%1").arg(rig.program->admin_port());
  rig.child<QPushButton>("Button3")->click();  // the window's "Admin..."
  rig.form->settings_dialog()->Button2Click();  // the dialog's
  // The window's Admin button and the dialog's button both open the same loopback admin URL, and
  // no box appears.
  QCOMPARE(rig.desktop.opened, (QStringList{url, url}));
  QVERIFY(rig.desktop.boxes.empty());

  rig.desktop.open_error = "No such file or directory";
  rig.form->Button3Click();
  // When opening fails, two boxes follow: the system's reason, then a note with the URL to type by
  // hand, separated by "\r\n\r\n".
  QCOMPARE(rig.desktop.titles(), (QStringList{"Error", "Developers Note"}));
  QCOMPARE(rig.desktop.boxes[0].text, QString("No such file or directory"));
  QCOMPARE(rig.desktop.boxes[1].text,
           "An error occurred and your browser could not be automatically opened to the admin "
           "interface.  You can still access admin by opening your browser and typing in this "
           "URL:\r\n\r\n" + url);
}

void GuiTest::installAndUninstallService() {
  Rig rig;
  rig.form->FormCreate();
  // The unit file is expected in the rig's units folder under this fixed name.
  const QString unit = rig.dir.path() + "/units/duzavizi.service";
  const QString restart_install =
      "You must restart the computer for the installation to complete. After clicking OK, make "
      "sure you have saved any work before manually restarting.";
  const QString restart_uninstall =
      "You must restart the computer for the uninstallation to complete. After clicking OK, make "
      "sure you have saved any work before manually restarting.";
  QCOMPARE(rig.child<QPushButton>("Button3")->text(), QString("Admin..."));
  auto* install = rig.dialog_child<QPushButton>("Button3");
  auto* uninstall = rig.dialog_child<QPushButton>("Button4");
  QCOMPARE(install->text(), QString("Install as Service"));
  QCOMPARE(uninstall->text(), QString("Uninstall as Service"));

  for (int round = 0; round < 2; ++round) {  // installing twice overwrites
    // Each install writes the unit, records "daemon-reload" then "enable", and shows the restart
    // box.
    install->click();
    QCOMPARE(rig.desktop.boxes.back().title, QString("Restart Computer"));
    QCOMPARE(rig.desktop.boxes.back().text, restart_install);
  }
  const std::string text = read_file(unit);
  const std::string exec = "ExecStart=\"" + QCoreApplication::applicationFilePath().toStdString() +
                           "\" --headless --appdir \"" + rig.dir.path().toStdString() + "\"\n";
  QVERIFY2(text.find(exec) != std::string::npos, text.c_str());
  QCOMPARE(rig.systemctl_calls,
           (QStringList{"daemon-reload", "enable", "daemon-reload", "enable"}));

  for (int round = 0; round < 2; ++round) {  // nothing installed: the message all the same
    // Uninstalling removes the unit file, and the restart message appears even when there was no
    // file to remove.
    uninstall->click();
    QVERIFY(!QFile::exists(unit));
    QCOMPARE(rig.desktop.boxes.back().title, QString("Restart Computer"));
    QCOMPARE(rig.desktop.boxes.back().text, restart_uninstall);
  }

  // No permission, or no folder: the failing item is named and no restart message follows.
  QVERIFY(QDir(rig.dir.path() + "/units").removeRecursively());
  rig.desktop.boxes.clear();
  // With the units folder gone, writing fails: one box titled "Install as Service" names the unit
  // path, and no restart box follows.
  install->click();
  QCOMPARE(rig.desktop.titles(), QStringList{"Install as Service"});
  QVERIFY2(rig.desktop.boxes[0].text.startsWith("Failed to set data for '" + unit + "'\n"),
           qPrintable(rig.desktop.boxes[0].text));
}

// QTEST_MAIN creates the application object and runs every private slot. The moc include is needed
// because GuiTest declares Q_OBJECT in this .cc file.
QTEST_MAIN(GuiTest)
#include "gui_test.moc"
