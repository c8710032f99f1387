#pragma once

// Counters and switches shared between threads. Each object carries its own lock; no lock is
// held while calling out of them. Safe to use from any thread.

#include <cstdint>
#include "common/mutex.h"

// A 32-bit signed integer guarded by its own lock.
class LockedInt {
 public:
  explicit LockedInt(int32_t initial = 0) : value_(initial) {}
  LockedInt(const LockedInt&) = delete;
  LockedInt& operator=(const LockedInt&) = delete;

  int32_t get() const;
  void set(int32_t value);
  // Each returns the new value. Arithmetic wraps like two's complement.
  int32_t increment();
  int32_t decrement();
  // Increments; when the result passes `max`, the value becomes `reset` instead. Returns it.
  int32_t increment_wrap(int32_t max, int32_t reset);

 private:
  mutable Mutex mu_;
  int32_t value_ GUARDED_BY(mu_);
};

// A boolean guarded by its own lock.
class LockedBool {
 public:
  explicit LockedBool(bool initial = false) : value_(initial) {}
  LockedBool(const LockedBool&) = delete;
  LockedBool& operator=(const LockedBool&) = delete;

  bool get() const;
  void set(bool value);

 private:
  mutable Mutex mu_;
  bool value_ GUARDED_BY(mu_);
};
