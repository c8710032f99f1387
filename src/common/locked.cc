/*
 * Implements the lock-guarded counter and flag: every accessor holds the object's own mutex for
 * the whole read or update, so a returned value is the one that call's own change produced.
 */
#include "common/locked.h"

namespace {
// Adds through uint32_t so overflow wraps modulo 2^32, e.g. INT32_MAX + 1 gives INT32_MIN.
int32_t wrapping_add(int32_t v, int32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(d));
}
}  // namespace

int32_t LockedInt::get() const {
  MutexLock lock(mu_);
  return value_;
}

void LockedInt::set(int32_t value) {
  MutexLock lock(mu_);
  value_ = value;
}

int32_t LockedInt::increment() {
  MutexLock lock(mu_);
  value_ = wrapping_add(value_, 1);
  return value_;
}

int32_t LockedInt::decrement() {
  MutexLock lock(mu_);
  value_ = wrapping_add(value_, -1);
  return value_;
}

int32_t LockedInt::increment_wrap(int32_t max, int32_t reset) {
  MutexLock lock(mu_);
  value_ = wrapping_add(value_, 1);
  // Increment and check share one lock, so no thread sees a value past max.
  if (value_ > max) value_ = reset;
  return value_;
}

bool LockedBool::get() const {
  MutexLock lock(mu_);
  return value_;
}

void LockedBool::set(bool value) {
  MutexLock lock(mu_);
  value_ = value;
}
