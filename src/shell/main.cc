// vexoproxy: the reverse proxy's executable. Runs headless, or with the status window when the
// build has it, a display is there and --headless is absent. SIGTERM and SIGINT run the ordered
// shutdown; the temporary folders are deleted before the process exits with status 0.

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/command_line.h"
#include "shell/program.h"
#include "shell/stop_signals.h"
#ifdef VEXO_WITH_GUI
#include "shell/gui/window.h"
#endif

namespace {

namespace fs = std::filesystem;

// Counts stop signals. The first ends the wait of run_headless; a second one while the program
// is still stopping (a request in progress may take up to the backend time-out) ends the process
// at once, so an operator is never stuck.
class StopLatch {
 public:
  explicit StopLatch(std::string appdir)
      : appdir_(std::move(appdir)), watcher_([this](int signo) { on_signal(signo); }) {}

  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return count_ > 0; });
  }

 private:
  void on_signal(int signo) {
    std::lock_guard<std::mutex> lock(mu_);
    if (++count_ >= 2) {
      std::cerr << "vexoproxy: " << strsignal(signo)
                << " again: exiting without waiting for requests in progress" << std::endl;
      remove_temp_folders(appdir_);
      _exit(1);
    }
    std::cerr << "vexoproxy: " << strsignal(signo) << ": shutting down" << std::endl;
    changed_.notify_all();
  }

  const std::string appdir_;
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
  StopSignalWatcher watcher_;  // last: its thread may call on_signal as soon as it exists
};

int run_headless(const ProgramOptions& options) {
  StopLatch stop(options.appdir);  // outlives the program, whose destructor may wait
  Program program(options);
  try {
    program.start();
  } catch (const std::exception& e) {
    std::cerr << "vexoproxy: cannot start: " << error_type_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "vexoproxy: proxy on port " << program.service_port() << ", admin on port "
            << program.admin_port() << ", program folder " << options.appdir
            << "; SIGTERM or Ctrl-C stops it" << std::endl;
  stop.wait();
  std::string last;
  program.shutdown([&last](const std::string& caption) {
    if (caption != last) std::cerr << "vexoproxy: " << caption << std::endl;
    last = caption;
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it: stop signals are received by
  // a watcher thread, never by a handler interrupting arbitrary code.
  block_stop_signals();

  CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.action) {
    case CommandLine::Action::kHelp:
      std::cout << usage_text();
      return 0;
    case CommandLine::Action::kVersion:
      std::cout << "vexoproxy " << VEXO_VERSION << " (vexo Reverse Proxy)" << std::endl;
      return 0;
    case CommandLine::Action::kError:
      std::cerr << "vexoproxy: " << cl.error << "\n" << usage_text();
      return 2;
    case CommandLine::Action::kRun:
      break;
  }

  ProgramOptions options = cl.options;
  if (options.appdir.empty()) options.appdir = executable_folder();
  std::error_code ec;
  fs::path appdir = fs::absolute(options.appdir, ec).lexically_normal();
  if (ec || !fs::is_directory(appdir, ec)) {
    std::cerr << "vexoproxy: program folder " << options.appdir << " does not exist" << std::endl;
    return 2;
  }
  options.appdir = appdir.string();
  while (options.appdir.size() > 1 && options.appdir.back() == '/') options.appdir.pop_back();

  prepare_temp_folders(options.appdir);
  int rc = 0;
#ifdef VEXO_WITH_GUI
  if (!cl.headless && window_wanted(argc, argv)) {
    try {
      Program program(options);
      rc = run_window(program, argc, argv);
    } catch (const std::exception& e) {
      std::cerr << "vexoproxy: cannot start: " << error_type_name(e) << ": " << e.what()
                << std::endl;
      rc = 1;
    }
  } else {
    rc = run_headless(options);
  }
#else
  rc = run_headless(options);
#endif
  remove_temp_folders(options.appdir);
  return rc;
}
