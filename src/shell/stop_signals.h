#pragma once

// SIGTERM and SIGINT as events of the program rather than of a signal handler. Call
// block_stop_signals() first thing in main, before any thread exists, so that every thread
// inherits the blocked mask; then either wait_for_stop_signal() on the main thread (headless) or
// keep a StopSignalWatcher (the window), whose thread receives the signals with sigwait.

#include <functional>
#include <thread>

// Blocks SIGTERM and SIGINT in the calling thread (and so in the threads it starts later).
void block_stop_signals();

// Waits until SIGTERM or SIGINT arrives; returns its number.
int wait_for_stop_signal();

// Calls `on_signal(signo)` on its own thread for every SIGTERM or SIGINT that arrives while the
// watcher lives (a signalfd polled together with a wake-up descriptor). The destructor wakes the
// thread and joins it; it must not run inside `on_signal`.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void(int)> on_signal);
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;
  ~StopSignalWatcher();

 private:
  void run();

  std::function<void(int)> on_signal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};
