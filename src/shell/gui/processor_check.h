#pragma once

// The processor check of the status window: does the processor's time-stamp clock keep time
// with the system tick? The answer only decides a label text.

#include <string>

// " Pentium or Compatible" when the time-stamp clock measured between 0.9 and 1.1 times the tick
// time (inclusive), " Non-Pentium" otherwise (also for a tick time of 0 or less).
std::string processor_label(double stamp_ms, double tick_ms);

// Measures both clocks over an interval that ends when the tick clock has advanced by more than
// 1000 ms, and returns processor_label() of the result. Takes about one second. Processors
// without a time-stamp counter give " Non-Pentium" at once.
std::string run_processor_check();
