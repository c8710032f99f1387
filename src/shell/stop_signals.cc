/*
 * Turns SIGTERM and SIGINT into ordinary calls, and all three entry points use the same two-signal
 * set. The signals must already be blocked: wait_for_stop_signal uses sigwait on the caller's
 * thread. The watcher reads a signalfd on its own thread and polls it together with an eventfd
 * that its destructor writes to end that thread.
 */
#include "shell/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
  sigset_t set = stop_set();
  int signo = 0;
  // sigwait is retried for as long as it reports an error, so the only way out is a received
  // signal.
  while (sigwait(&set, &signo) != 0) {
  }
  return signo;
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t set = stop_set();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int err = errno;
    close(signal_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  // The thread starts only after both descriptors exist, so run() never sees an invalid
  // descriptor.
  thread_ = std::thread([this] { run(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(wake_fd_);
  close(signal_fd_);
}

void StopSignalWatcher::run() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked first, so a signal arriving together with the wake-up is not passed
    // on.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      ssize_t n = read(signal_fd_, &info, sizeof info);
      // A short read is dropped without a call.
      if (n == static_cast<ssize_t>(sizeof info)) on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
}
