#include "shell/gui/processor_check.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessorCheck, LabelBounds) {
  struct Case {
    double stamp, tick;
    const char* want;
  } cases[] = {
      {1000, 1000, " Pentium or Compatible"}, {900, 1000, " Pentium or Compatible"},
      {1100, 1000, " Pentium or Compatible"}, {899, 1000, " Non-Pentium"},
      {1101, 1000, " Non-Pentium"},           {0, 1000, " Non-Pentium"},
      {0, 0, " Non-Pentium"},                 {5, -5, " Non-Pentium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(processor_label(c.stamp, c.tick), c.want) << c.stamp << " / " << c.tick;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Both Linux clocks keep time on any working machine, so the measured check must agree.
TEST(ProcessorCheck, MeasuredClocksAgree) {
  EXPECT_EQ(run_processor_check(), " Pentium or Compatible");
}
#endif

}  // namespace
