#pragma once

// The one admin login of the process. Every successful login draws a new number, so only the most
// recent login is valid; 0 means no login is active. Kept in memory only.
//
// Not locked: it is read and changed only by admin pages, which run under the rule table's write
// hold.

#include <cstdint>

class AdminSession {
 public:
  int32_t number() const { return number_; }
  // Draws a new number uniformly from 0 to 999999999 from the operating system's random source,
  // stores it and returns it.
  int32_t start_new();
  // Ends every login (the admin password was emptied).
  void clear() { number_ = 0; }
  // Test hook: forces a number.
  void TEST_set(int32_t number) { number_ = number; }

 private:
  int32_t number_ = 0;
};
