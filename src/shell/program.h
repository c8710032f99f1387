#pragma once

// The program as a whole: the process state, the start-up sequence that loads settings, images and
// rules and starts the proxy and admin servers, the counters the status window shows, and the
// ordered shutdown. Used by the headless main and by the Qt status window (gui/), which share it.
//
// Thread safety: start(), shutdown() and the destructor run on one thread (the main or GUI thread).
// The servers' connection threads touch a Program only through state()'s counters and switches and
// through update_labels(); active_connections() and window_title() may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class AdminDispatcher;
struct AppState;
class TDXHTTPServerCore;

struct ProgramOptions {
  std::string appdir;               // program folder, no trailing slash; must be set
  bool devmode = false;             // admin error pages show the request's header lines
  bool nodevwarn = false;           // no "Devmode is active!" warning at start
  bool debuglog = false;            // debug-log switch on from the start
  int backend_timeout_seconds = 60; // idle time-out of the backend client, at least 1
};

class Program {
 public:
  // (title, text) of a message for the operator: the window shows a message box, headless
  // programs write "title: text" on standard error (the default). Called on the start-up thread
  // and on listener threads.
  using MessageBoxFn = std::function<void(const std::string& title, const std::string& text)>;
  // Receives the captions of the shutdown sequence: "Jobs... (N)", "Suspending...",
  // "Stopping...", "Ready to close!".
  using CaptionFn = std::function<void(const std::string& caption)>;

  explicit Program(ProgramOptions options);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Runs shutdown() when it has not run, then releases the servers and the rule table. Does not
  // touch the temporary folders (see prepare_temp_folders).
  ~Program();

  // Set before start(). update_labels is called from connection threads after every proxied
  // request while the update switch is on; it must only ask the window to repaint.
  void set_message_box(MessageBoxFn fn);
  void set_update_labels(std::function<void()> fn);

  // True exactly once, on the first call, when devmode is on and nodevwarn is off: the caller then
  // shows "Devmode is active!" titled "Warning". start() calls it first and uses the message box,
  // so a window that wants its own box earlier calls it before start().
  bool take_devmode_warning();

  // The start-up sequence, in order: the developer-mode warning (unless already taken), the update
  // and debug-log switches, data/ and data/rules/ created, settings loaded, admin images loaded,
  // rules loaded, counters zeroed, proxy server started on serviceport bound to bindto, admin
  // server started on adminport on all addresses. A port that cannot be opened is reported
  // through the message box ("Listener on port N", error text) and the other server keeps
  // working; a damaged rule file or unreadable admin image is reported the same way and start-up
  // goes on (the rules read before the damage stay). Throws EInOutError when data/settings.ini
  // exists but cannot be read: running on defaults would overwrite it at the next admin change.
  // Runs once; later calls do nothing.
  void start();

  // The ordered stop: does nothing when it has already run. Sets the shutdown flag (both servers
  // then drop new requests unanswered), waits until no proxied request is in progress and more
  // than 500 ms have passed (no time limit), suspends the proxy server then the admin server,
  // stops them in the same order. `caption` receives the captions; `pump` is called while waiting
  // (the window processes its messages there). Either may be empty.
  void shutdown(const CaptionFn& caption = nullptr, const std::function<void()>& pump = nullptr);
  bool is_shut_down() const;

  // Asks the window to repaint when the update switch is on.
  void update_labels();

  AppState& state() { return *state_; }
  const ProgramOptions& options() const { return options_; }
  // Connections the proxy server is serving now; 0 before start().
  int32_t active_connections() const;
  // Ports the servers were asked to listen on (the settings); for the settings dialog and tests.
  int32_t service_port() const;
  int32_t admin_port() const;
  // "vexo Reverse Proxy v1." + build digits from the executable's modification date; set by the
  // constructor.
  const std::string& window_title() const { return window_title_; }

 private:
  void start_servers();
  void report(const std::string& title, const std::string& text) const;

  const ProgramOptions options_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<AdminDispatcher> dispatcher_;  // used by the admin server's threads
  std::unique_ptr<TDXHTTPServerCore> proxy_server_;
  std::unique_ptr<TDXHTTPServerCore> admin_server_;
  MessageBoxFn message_box_;
  std::function<void()> update_labels_;
  std::string window_title_;
  bool devmode_warning_taken_ = false;
  bool started_ = false;
  bool shut_down_ = false;
};

// The folder holding the running executable, without a trailing slash; "." when unknown.
std::string executable_folder();

// Deletes the trees appdir/tempup and appdir/tempdown (failures ignored) and creates both again,
// empty. Run before a Program is created.
void prepare_temp_folders(std::string_view appdir);
// Deletes both trees, failures ignored. Run after the Program is gone.
void remove_temp_folders(std::string_view appdir);
