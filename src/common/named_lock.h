#pragma once

// Locks identified by a name: two threads that lock the same name exclude each other, threads
// locking different names do not. Used to serialise writers of one file, keyed by its path.
//
// Thread safety: all functions may be called from any thread. The process-wide table of names is
// guarded by one mutex held only for table lookups, never while waiting for a name; an entry
// exists only while its name is held or awaited.

#include <string>
#include <string_view>

// Blocks until the caller holds the lock of `name` (names compare byte for byte).
void lockname(std::string_view name);

// Releases the lock of `name`, waking one waiter. A name that nobody holds is ignored. The lock
// is not tied to a thread, but only its holder should release it.
void unlockname(std::string_view name);

// Holds the lock of a name for the guard's lifetime.
class NamedLockGuard {
 public:
  explicit NamedLockGuard(std::string_view name) : name_(name) { lockname(name_); }
  ~NamedLockGuard() { unlockname(name_); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  const std::string name_;
};

// Holder plus waiters of `name`, 0 when it has no entry; lets tests see a waiter arrive.
int TEST_named_lock_users(std::string_view name);
