#pragma once

// TForm1, the status window: three tabs (the title with the processor check, hide button and
// debug-log switch; "Helm" with the stop and setup buttons; "Stat" with the counters), the tray
// icon with its menu, and the 10-second timer. It observes the Program's counters and switches
// and drives its start-up and ordered shutdown; the proxy and admin code know nothing of it.
//
// Thread safety: everything runs on the GUI thread except updatelabels(), which connection
// threads call; it only queues a repaint of the counters. The callbacks the window gives the
// Program reach it through a relay that the destructor disconnects, so a connection thread that
// finishes after the window is gone (the Program outlives it) finds nothing to call.

#include <QIcon>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class Desktop;
class Program;
class ServiceRegistrar;
class TForm2;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    bool processor_check = true;  // off in tests: the check takes a second
    bool use_tray = true;         // false when the desktop has no system tray
  };

  // Builds the widgets; shows nothing and starts nothing. `program` (not yet started), `desktop`
  // and `registrar` must outlive the window.
  TForm1(Program& program, Desktop& desktop, ServiceRegistrar& registrar, Options options);
  ~TForm1() override;

  // The start-up, in order: the developer-mode warning, the tab and "Update" for developer
  // mode, the update switch, the title, the processor check, Program::start() (whose messages
  // appear as boxes), the counter labels emptied, the settings dialog created. Call once.
  // When Program::start() throws (an unreadable settings file), shows the error in a box
  // titled "Start-up Error", also writes it to standard error, and returns false; the program
  // must then end.
  bool FormCreate();

  // Safe from any thread: when the update switch is on, asks the GUI thread to show the
  // counters. Several calls before the repaint cost one repaint.
  void updatelabels();

  // The ordered stop with its captions in the title bar; does nothing once it has run or while
  // it runs (a nested click during the wait).
  void shutdown();

  // Ends the program after a stop request that needs no question (a stop signal): shutdown,
  // then end_requested.
  void stop_and_end();

  TForm2* settings_dialog() const { return form2_.get(); }
  QSystemTrayIcon* tray_icon() const { return TrayIcon1; }

  // Event handlers named after the controls.
  void Button1Click();    // "Shutdown"
  void Button2Click();    // "Setup..."
  void Button3Click();    // "Admin..."
  void Button4Click();    // "Hide"
  void Button5Click();    // "Terminate"
  void CheckBox1Click();  // "Update"
  void CheckBox2Click();  // "Write to Debug Log (degrades performance)"
  void Shutdown1Click();  // menu "Shutdown"
  void Panel1Click();     // menu "Panel...", tray double-click
  void Timer1Timer();

 signals:
  // The program must end now (after "Terminate", "Action Required" or a stop signal); the
  // shutdown sequence has run. run_window() ends the event loop on it.
  void end_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_widgets();
  void fit_size();
  void refresh_labels();
  void minimize_app();
  void restore_app();

  Program& program_;
  Desktop& desktop_;
  ServiceRegistrar& registrar_;
  const Options options_;
  struct Relay;
  const std::shared_ptr<Relay> relay_;
  std::unique_ptr<TForm2> form2_;
  std::atomic<bool> repaint_queued_{false};
  bool created_ = false;  // FormCreate ran
  bool first_paint_done_ = false;
  bool in_shutdown_ = false;
  QString window_title_;

  // Owned by Qt's parent chain.
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label10 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button5 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QTimer* Timer1 = nullptr;
};

// The icon of the window and the tray: a 32 x 32 picture drawn in code.
QIcon program_icon();
