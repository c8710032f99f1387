#include "shell/gui/processor_check.h"

#include <time.h>

#include <chrono>
#include <thread>

std::string processor_label(double stamp_ms, double tick_ms) {
  bool keeps_time = tick_ms > 0 && stamp_ms >= 0.9 * tick_ms && stamp_ms <= 1.1 * tick_ms;
  return keeps_time ? " Pentium or Compatible" : " Non-Pentium";
}

#if defined(__x86_64__) || defined(__i386__)

namespace {

// CLOCK_MONOTONIC_RAW counts the processor's time-stamp counter (scaled by the kernel, not
// slewed); CLOCK_MONOTONIC_COARSE advances with the system tick.
double clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

std::string run_processor_check() {
  const double tick0 = clock_ms(CLOCK_MONOTONIC_COARSE);
  const double stamp0 = clock_ms(CLOCK_MONOTONIC_RAW);
  double tick = tick0;
  // Short naps instead of a spin: the measurement only needs the two end points.
  while (tick - tick0 <= 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    tick = clock_ms(CLOCK_MONOTONIC_COARSE);
  }
  return processor_label(clock_ms(CLOCK_MONOTONIC_RAW) - stamp0, tick - tick0);
}

#else

std::string run_processor_check() { return processor_label(0, 1); }

#endif
