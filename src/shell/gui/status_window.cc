/*
 * Builds and runs the status window: a three-tab panel for program details, control buttons and
 * request counters, plus a tray icon whose menu repeats the controls. Construction only builds
 * widgets. FormCreate then shows start-up warnings, runs the processor check, hands the Program
 * two callbacks, starts the Program and creates the Settings dialog. form2_ exists only once
 * FormCreate has got past the start. The callbacks reach the window through a shared Relay, and
 * counter updates from any thread collapse into at most one queued refresh on the GUI thread.
 * Shutdown runs through one guarded method used by the buttons, the Settings dialog and the
 * destructor.
 */
#include "shell/gui/status_window.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "common/error.h"
#include "shell/gui/desktop.h"
#include "shell/gui/processor_check.h"
#include "shell/gui/settings_dialog.h"
#include "shell/program.h"
#include "store/app_state.h"

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QPushButton* make_button(QWidget* parent, const char* name, const char* text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

QLabel* make_label(QWidget* parent, const char* name, const QString& text = {}) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  return l;
}

}  // namespace

// Draws a new 32 x 32 pixmap on each call. The shield path goes from the top centre (16,2) down
// the right side to the point at (16,30) and back up the left, mirrored about x = 16.
QIcon program_icon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // A shield with an arrow passing through it: requests checked on their way to the servers.
  QPainterPath shield;
  shield.moveTo(16, 2);
  shield.lineTo(29, 7);
  shield.cubicTo(29, 19, 23, 26, 16, 30);
  shield.cubicTo(9, 26, 3, 19, 3, 7);
  shield.closeSubpath();
  p.fillPath(shield, QColor(0x1f, 0x4e, 0x96));
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The shaft runs along the centre line from x 8 to 23, and the two head strokes meet its tip at
  // (23,16).
  p.drawLine(8, 16, 23, 16);
  p.drawLine(18, 11, 23, 16);
  p.drawLine(18, 21, 23, 16);
  p.end();
  return QIcon(pixmap);
}

// The window as the Program's callbacks see it: `form` is cleared by the window's destructor.
// A callback holds `mu` while it posts to the window, so the window is not destroyed meanwhile.
struct TForm1::Relay {
  std::mutex mu;
  TForm1* form = nullptr;  // guarded by mu
};

TForm1::TForm1(Program& program, Desktop& desktop, ServiceRegistrar& registrar, Options options)
    : program_(program),
      desktop_(desktop),
      registrar_(registrar),
      options_(options),
      relay_(std::make_shared<Relay>()) {
  // The relay is shared with the callbacks given to the Program, so it can outlive the window;
  // form is its only link back.
  relay_->form = this;
  build_widgets();
}

TForm1::~TForm1() {
  // Only a window whose FormCreate ran shuts the program down, and shutdown() returns at once if
  // the program is already shut down.
  if (created_) shutdown();
  // Cleared under mu after shutdown: a callback that already holds the lock finishes on a live
  // window, and any later one finds null and returns.
  std::lock_guard<std::mutex> lock(relay_->mu);
  relay_->form = nullptr;
}

void TForm1::build_widgets() {
  setObjectName("Form1");
  setWindowTitle("Loading...");
  // A dialog frame without system menu: the title bar has no buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowIcon(program_icon());
  // The panel is small: a compact font keeps every caption in view.
  QFont compact = font();
  compact.setPointSize(8);
  setFont(compact);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  // Without scroll arrows or eliding, every tab caption is drawn in full; fit_size widens the
  // window so they fit.
  PageControl1->setUsesScrollButtons(false);
  PageControl1->setElideMode(Qt::ElideNone);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(2, 2, 2, 2);
  outer->addWidget(PageControl1);

  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  Image1 = make_label(TabSheet1, "Image1");
  Image1->setPixmap(program_icon().pixmap(32, 32));
  Image1->setFixedSize(32, 32);
  Label1 = make_label(TabSheet1, "Label1");
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  Label2 = make_label(TabSheet1, "Label2", "Processor:");
  Button4 = make_button(TabSheet1, "Button4", "Hide");
  CheckBox2 = new QCheckBox("Write to Debug Log (degrades performance)", TabSheet1);
  CheckBox2->setObjectName("CheckBox2");
  auto* head = new QHBoxLayout;
  head->addWidget(Image1);
  head->addWidget(Label1, 1);
  auto* tab1 = new QVBoxLayout(TabSheet1);
  tab1->setContentsMargins(6, 6, 6, 4);
  tab1->addLayout(head);
  tab1->addWidget(Label2);
  tab1->addWidget(Button4, 0, Qt::AlignLeft);
  tab1->addWidget(CheckBox2);
  // This caption is replaced by the window title in FormCreate.
  PageControl1->addTab(TabSheet1, "Loading...");

  TabSheet2 = new QWidget;
  TabSheet2->setObjectName("TabSheet2");
  Button5 = make_button(TabSheet2, "Button5", "Terminate");
  Button1 = make_button(TabSheet2, "Button1", "Shutdown");
  Button2 = make_button(TabSheet2, "Button2", "Setup...");
  Button3 = make_button(TabSheet2, "Button3", "Admin...");
  auto* tab2 = new QGridLayout(TabSheet2);
  tab2->addWidget(Button5, 0, 0);
  tab2->addWidget(Button1, 0, 1);
  tab2->addWidget(Button2, 1, 0);
  tab2->addWidget(Button3, 1, 1);
  PageControl1->addTab(TabSheet2, "Helm");

  TabSheet3 = new QWidget;
  TabSheet3->setObjectName("TabSheet3");
  CheckBox1 = new QCheckBox("Update", TabSheet3);
  CheckBox1->setObjectName("CheckBox1");
  Label3 = make_label(TabSheet3, "Label3");
  Label4 = make_label(TabSheet3, "Label4");
  Label5 = make_label(TabSheet3, "Label5");
  Label10 = make_label(TabSheet3, "Label10");
  auto* counters = new QFormLayout;
  counters->setVerticalSpacing(1);
  counters->addRow("HTTP HEAD:", Label3);
  counters->addRow("HTTP GET:", Label4);
  counters->addRow("HTTP POST:", Label5);
  counters->addRow("Connections:", Label10);
  auto* tab3 = new QVBoxLayout(TabSheet3);
  tab3->setContentsMargins(6, 4, 6, 4);
  tab3->setSpacing(2);
  tab3->addWidget(CheckBox1);
  tab3->addLayout(counters);
  PageControl1->addTab(TabSheet3, "Stat");

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  connect(PopupMenu1->addAction("Terminate"), &QAction::triggered, this, &TForm1::Button5Click);
  // The menu's Shutdown goes to Shutdown1Click, which brings the panel back before shutting down,
  // while the Shutdown button on the Helm tab shuts down directly.
  connect(PopupMenu1->addAction("Shutdown"), &QAction::triggered, this, &TForm1::Shutdown1Click);
  PopupMenu1->addSeparator();
  connect(PopupMenu1->addAction("Setup..."), &QAction::triggered, this, &TForm1::Button2Click);
  connect(PopupMenu1->addAction("Admin..."), &QAction::triggered, this, &TForm1::Button3Click);
  PopupMenu1->addSeparator();
  connect(PopupMenu1->addAction("Panel..."), &QAction::triggered, this, &TForm1::Panel1Click);

  TrayIcon1 = new QSystemTrayIcon(program_icon(), this);
  TrayIcon1->setObjectName("TrayIcon1");
  TrayIcon1->setContextMenu(PopupMenu1);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a double click restores the panel; the menu remains the context menu.
            if (reason == QSystemTrayIcon::DoubleClick) Panel1Click();
          });

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // Every 10 s the tray icon is shown again if it has gone, and its tooltip is reset.
  Timer1->setInterval(10000);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  // Sized here for "Loading...", and again in FormCreate once the real title is in the first tab.
  fit_size();

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(CheckBox1, &QCheckBox::toggled, this, &TForm1::CheckBox1Click);
  connect(CheckBox2, &QCheckBox::toggled, this, &TForm1::CheckBox2Click);
}

// The width is the larger of the layout's minimum and the tab bar's preferred width plus the outer
// margins and 4 spare pixels. For example, a 290 px tab bar with 2 px margins needs 298, giving
// 298 x 163.
void TForm1::fit_size() {
  // 270 x 163, or larger where the desktop's font needs more room for the captions.
  layout()->activate();
  QSize need = minimumSizeHint();
  const QMargins m = layout()->contentsMargins();
  need.setWidth(std::max(need.width(),
                         PageControl1->tabBar()->sizeHint().width() + m.left() + m.right() + 4));
  setFixedSize(QSize(270, 163).expandedTo(need));
}

// Returns false when Program::start throws. By then created_ is set and the callbacks are
// installed, so the destructor still runs shutdown.
bool TForm1::FormCreate() {
  created_ = true;
  if (program_.take_devmode_warning()) desktop_.inform(this, "Warning", "Devmode is active!");
  const bool devmode = program_.options().devmode;
  CheckBox1->setChecked(devmode);
  // Devmode opens on the Stat tab with Update ticked; otherwise the panel opens on the first tab.
  PageControl1->setCurrentWidget(devmode ? TabSheet3 : TabSheet1);

  window_title_ = qs(program_.window_title());
  setWindowTitle(window_title_);
  PageControl1->setTabText(PageControl1->indexOf(TabSheet1), window_title_);
  Label1->setText(window_title_);
  // Sized again because the window title in the first tab can be wider than "Loading...".
  fit_size();
  TrayIcon1->setToolTip(window_title_);

  // Runs on the GUI thread and takes about a second when enabled, before the Program is started.
  Label2->setText(
      "Processor:" +
      qs(options_.processor_check ? run_processor_check() : std::string(" (not checked)")));

  // Start-up messages (a port that cannot be opened) may come from listener threads: the box
  // is always shown on the GUI thread.
  program_.set_message_box([relay = relay_](const std::string& title, const std::string& text) {
    // The lock is held until the window's thread is known, so form cannot be cleared in between.
    std::unique_lock<std::mutex> lock(relay->mu);
    TForm1* form = relay->form;
    if (form == nullptr) return;
    auto show = [form, title, text] { form->desktop_.inform(form, qs(title), qs(text)); };
    if (QThread::currentThread() == form->thread()) {
      // The window is destroyed only on this thread, so it stays while the box is up; the
      // relay is released first so that connection threads are not held up by the box.
      lock.unlock();
      show();
    } else {
      // Queued to the window's thread with title and text captured by value, so the caller's
      // strings may be gone by the time the box appears.
      QMetaObject::invokeMethod(form, show, Qt::QueuedConnection);
    }
  });
  // updatelabels runs under mu here, which is why it only queues a refresh and never touches
  // widgets.
  program_.set_update_labels([relay = relay_] {
    std::lock_guard<std::mutex> lock(relay->mu);
    if (relay->form != nullptr) relay->form->updatelabels();
  });
  try {
    program_.start();
  } catch (const std::exception& e) {
    const std::string text = "The program cannot start: " + error_type_name(e) + ": " + e.what();
    std::cerr << "vexoproxy: " << text << std::endl;
    desktop_.inform(this, "Start-up Error", qs(text));
    return false;
  }

  AppState& state = program_.state();
  // The Update box, set from devmode above, becomes the program's switch only after the start; the
  // debug box instead takes the program's current value.
  state.updateswitch.set(CheckBox1->isChecked());
  CheckBox2->setChecked(state.debuglog.get());
  // The counters stay blank until the first refresh, which happens at first paint or after the
  // next update.
  for (QLabel* label : {Label5, Label4, Label3, Label10}) label->clear();

  ServiceInfo service;
  service.appdir = state.appdir;
  service.executable = QCoreApplication::applicationFilePath().toStdString();
  // The dialog's restart path goes through stop_and_end, so it shuts down and emits end_requested
  // just as Terminate does.
  form2_ = std::make_unique<TForm2>(program_, desktop_, registrar_, service,
                                    [this] { stop_and_end(); });

  if (options_.use_tray) TrayIcon1->show();
  Timer1->start();
  return true;
}

// May be called from any thread. The exchange lets only the first call after a refresh queue one,
// so 500 updates during one pass of the GUI loop give a single refresh. The flag is reset before
// refreshing, so counts that change during the refresh queue another.
void TForm1::updatelabels() {
  if (!program_.state().updateswitch.get()) return;
  if (repaint_queued_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        repaint_queued_.store(false);
        refresh_labels();
      },
      Qt::QueuedConnection);
}

// GUI thread only; reads the counters straight from the shared state and does nothing while Update
// is off.
void TForm1::refresh_labels() {
  AppState& state = program_.state();
  if (!state.updateswitch.get()) return;
  Label3->setNum(state.headcount.get());
  Label4->setNum(state.getcount.get());
  Label5->setNum(state.postcount.get());
  Label10->setNum(program_.active_connections());
}

void TForm1::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!first_paint_done_) {
    first_paint_done_ = true;
    // Started minimized to the tray icon; without a tray the window stays in view.
    if (options_.use_tray) QTimer::singleShot(0, this, [this] { minimize_app(); });
    refresh_labels();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The window has no close button; a close request from the window manager only hides it.
  event->ignore();
  minimize_app();
}

void TForm1::minimize_app() {
  if (options_.use_tray) {
    // The icon is shown again before hiding, so the window can still be reached through it.
    if (!TrayIcon1->isVisible()) TrayIcon1->show();
    hide();
  } else {
    showMinimized();
  }
}

void TForm1::restore_app() {
  showNormal();
  raise();
  activateWindow();
  refresh_labels();
}

// in_shutdown_ blocks re-entry. The processEvents callback below handles events for up to 20 ms
// per call, and a click on Shutdown, Terminate or the tray menu during that time would call
// shutdown again; such calls return at once.
void TForm1::shutdown() {
  if (in_shutdown_ || program_.is_shut_down()) return;
  in_shutdown_ = true;
  // Progress captions from the Program are shown in the window title.
  program_.shutdown([this](const std::string& caption) { setWindowTitle(qs(caption)); },
                    [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
  in_shutdown_ = false;
}

void TForm1::stop_and_end() {
  shutdown();
  // Emitted even when shutdown returned early because the program was already shut down.
  emit end_requested();
}

void TForm1::Button1Click() { shutdown(); }

void TForm1::Button2Click() {
  form2_->show();
  form2_->raise();
  form2_->activateWindow();
}

// Delegates to the Settings dialog's Admin button, so both paths use the same address and error
// boxes.
void TForm1::Button3Click() { form2_->Button2Click(); }

void TForm1::Button4Click() { minimize_app(); }

void TForm1::Button5Click() {
  // The panel is restored first, so the question appears over a visible window even when chosen
  // from the tray menu.
  restore_app();
  if (!desktop_.ask(this, "Stopping Program",
                    "Are you sure you wish to close this application?  This will turn off your "
                    "Reverse Proxy and Admin tools.  Note that this does not stop the service - "
                    "though the program itself is no longer running or in memory.")) {
    return;
  }
  stop_and_end();
}

void TForm1::CheckBox1Click() {
  program_.state().updateswitch.set(CheckBox1->isChecked());
  // Refreshing at once makes turning Update on show current counts without waiting for the next
  // update.
  refresh_labels();
}

void TForm1::CheckBox2Click() { program_.state().debuglog.set(CheckBox2->isChecked()); }

void TForm1::Shutdown1Click() {
  // Unlike the Shutdown button, the tray menu brings the panel into view first, so the shutdown
  // captions in the title can be seen.
  restore_app();
  shutdown();
}

void TForm1::Panel1Click() { restore_app(); }

void TForm1::Timer1Timer() {
  if (options_.use_tray && !TrayIcon1->isVisible()) TrayIcon1->show();
  // The title is fixed after FormCreate, so this only restores the tooltip.
  TrayIcon1->setToolTip(window_title_);
}
