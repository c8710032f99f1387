/*
 * Owns the AppState, the admin dispatcher and the proxy and admin HTTP servers, and runs them from
 * start-up to an ordered stop. The constructor copies the options into the state; start then does,
 * once, the developer-mode warning, the switches, the data folders, the settings (whose failure
 * propagates), the images, the rules, zeroed counters and both servers. Messages go to the message
 * box callback when one is set, otherwise to standard error. shutdown waits for active requests to
 * drain and then suspends and stops both servers; the destructor runs it if needed and releases
 * the servers before the dispatcher.
 */
#include "shell/program.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include "admin/dispatcher.h"
#include "common/error.h"
#include "httpserver/http_server.h"
#include "proxy/pipeline.h"
#include "store/app_state.h"

namespace {

int64_t executable_mtime() {
  struct stat st {};
  // Without /proc/self/exe the current time stands in for the file's modification time.
  if (stat("/proc/self/exe", &st) != 0) return static_cast<int64_t>(std::time(nullptr));
  return static_cast<int64_t>(st.st_mtime);
}

std::string describe(const std::exception& e) {
  return error_type_name(e) + ": " + e.what();
}

}  // namespace

Program::Program(ProgramOptions options)
    : options_(std::move(options)), state_(std::make_unique<AppState>()) {
  state_->appdir = options_.appdir;
  state_->devmode = options_.devmode;
  // Seconds become milliseconds: a setting of 30 gives 30000.
  state_->backend_timeout_ms = options_.backend_timeout_seconds * 1000;
  // The title is made once here and handed to the dispatcher in start().
  window_title_ = make_window_title(state_->productname, executable_mtime());
}

Program::~Program() {
  // Called without caption or pump, so the wait is silent.
  if (started_ && !shut_down_) shutdown();
  // The servers wait for their connection threads, which use the dispatcher and the state.
  admin_server_.reset();
  proxy_server_.reset();
  dispatcher_.reset();
}

void Program::set_message_box(MessageBoxFn fn) { message_box_ = std::move(fn); }

void Program::set_update_labels(std::function<void()> fn) { update_labels_ = std::move(fn); }

// Until set_message_box is called, messages are written as "title: text" lines.
void Program::report(const std::string& title, const std::string& text) const {
  if (message_box_) {
    message_box_(title, text);
  } else {
    std::cerr << title << ": " << text << std::endl;
  }
}

// Returns true at most once per Program, and only with devmode on and nodevwarn off.
bool Program::take_devmode_warning() {
  if (devmode_warning_taken_ || !options_.devmode || options_.nodevwarn) return false;
  devmode_warning_taken_ = true;
  return true;
}

void Program::start() {
  // started_ is set before any step can throw, so a second call returns even when the first one
  // threw.
  if (started_) return;
  started_ = true;
  AppState& s = *state_;

  if (take_devmode_warning()) report("Warning", "Devmode is active!");
  s.updateswitch.set(options_.devmode);
  s.debuglog.set(options_.debuglog);
  s.shutdownflag.set(false);
  // Seeds std::rand with the current time in seconds.
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  try {
    createdatafolders(s);
  } catch (const std::exception&) {
    // Not reported: the settings and rule operations fail on their own when it matters.
  }

  // An unreadable settings file ends start-up: running on defaults would overwrite it at the
  // next admin change.
  loadsettings(s);

  // Created before start_servers, because the admin handlers dereference dispatcher_ on every
  // request.
  dispatcher_ = std::make_unique<AdminDispatcher>(s, window_title_);
  try {
    dispatcher_->load_images();
  } catch (const std::exception& e) {
    report("Admin images", describe(e));
  }

  try {
    loadrules(s);
  } catch (const std::exception& e) {
    report("Rules", "The rules were loaded only up to a damaged file: " + describe(e));
  }

  // The counters are zeroed before any server starts, so no request can be counted and then reset.
  s.activerequests.set(0);
  s.headcount.set(0);
  s.getcount.set(0);
  s.postcount.set(0);

  start_servers();
}

void Program::start_servers() {
  AppState& s = *state_;
  auto message = [this](const std::string& title, const std::string& text) { report(title, text); };

  proxy_server_ = std::make_unique<TDXHTTPServerCore>();
  TDXHTTPServerCore& proxy = *proxy_server_;
  proxy.set_BindTo(s.prefs.bindto);
  proxy.set_ThreadCacheSize(1000);
  proxy.set_SupportKeepAlive(false);
  proxy.set_appdir(s.appdir);
  proxy.OnMessage = message;
  proxy.OnNewConnect = [&proxy](TDXClientThread& client) { proxy.ServeSession(client); };
  struct Method {
    const char* name;
    uint8_t code;
  };
  // The proxy uses its own method codes; the admin loop below uses the request record's numbering.
  for (Method m : {Method{"HEAD", kProxyHead}, Method{"GET", kProxyGet}, Method{"POST", kProxyPost}}) {
    proxy.set_handler(m.name, [this, code = m.code](TDXClientThread& client, THeaderInfo& request,
                                                    bool&) {
      serve_proxied(*state_, client, request, code);
      // After each proxied request a repaint is asked for; update_labels does nothing while the
      // update switch is off or no callback is set.
      update_labels();
    });
  }
  proxy.set_ServerPort(s.prefs.serviceport);
  proxy.Start();

  admin_server_ = std::make_unique<TDXHTTPServerCore>();
  TDXHTTPServerCore& admin = *admin_server_;
  admin.set_BindTo("");
  admin.set_ThreadCacheSize(1000);
  admin.set_SupportKeepAlive(false);
  admin.set_appdir(s.appdir);
  admin.OnMessage = message;
  admin.OnNewConnect = [&admin](TDXClientThread& client) { admin.ServeSession(client); };
  // The admin dispatcher numbers methods as the request record does: 0 GET, 1 POST, 2 HEAD.
  for (Method m : {Method{"HEAD", kMethodHead}, Method{"GET", kMethodGet}, Method{"POST", kMethodPost}}) {
    admin.set_handler(m.name, [this, code = m.code](TDXClientThread& client, THeaderInfo& request,
                                                    bool&) {
      dispatcher_->dispatch(client, request, code);
    });
  }
  admin.set_ServerPort(s.prefs.adminport);
  admin.Start();
}

void Program::shutdown(const CaptionFn& caption, const std::function<void()>& pump) {
  AppState& s = *state_;
  // shutdownflag is set at once, so a nested call from inside `pump` during the wait returns here;
  // shut_down_ is only set at the end.
  if (shut_down_ || s.shutdownflag.get()) return;
  s.shutdownflag.set(true);
  auto show = [&caption](const std::string& text) {
    if (caption) caption(text);
  };

  // No time limit: a request in progress keeps us here until it ends (the backend client's idle
  // time-out bounds it).
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    // The pump lets the caller, such as the GUI thread, handle its events while it waits.
    if (pump) pump();
    int32_t jobs = s.activerequests.get();
    show("Jobs... (" + std::to_string(jobs) + ")");
    // The loop lasts at least 500 ms even with no jobs: with 0 jobs from the start it still makes
    // about 50 rounds of 10 ms.
    if (jobs <= 0 && std::chrono::steady_clock::now() - began > std::chrono::milliseconds(500)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  show("Suspending...");
  // Both servers are suspended before either one is stopped.
  if (proxy_server_) proxy_server_->set_suspend(true);
  if (admin_server_) admin_server_->set_suspend(true);
  show("Stopping...");
  if (proxy_server_) proxy_server_->Stop();
  if (admin_server_) admin_server_->Stop();
  show("Ready to close!");
  shut_down_ = true;
}

bool Program::is_shut_down() const { return shut_down_; }

void Program::update_labels() {
  if (state_->updateswitch.get() && update_labels_) update_labels_();
}

int32_t Program::active_connections() const {
  // Reports 0 before start_servers has created the proxy server.
  return proxy_server_ ? proxy_server_->ActiveConnections() : 0;
}

int32_t Program::service_port() const { return state_->prefs.serviceport; }

int32_t Program::admin_port() const { return state_->prefs.adminport; }
