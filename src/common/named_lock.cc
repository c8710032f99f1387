#include "common/named_lock.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace {

// One name's lock. `held` and `users` are guarded by the table mutex; waiters sleep on `freed`
// with the table mutex released, so a waiter never blocks lookups of other names.
struct Entry {
  bool held = false;
  int users = 0;  // holder plus waiters
  CondVar freed;
};

struct Table {
  Mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries GUARDED_BY(mu);
};

Table& table() {
  static Table* t = new Table;  // never destroyed: worker threads may still log at exit
  return *t;
}

}  // namespace

void lockname(std::string_view name) {
  Table& t = table();
  MutexLock lock(t.mu);
  auto [it, inserted] = t.entries.try_emplace(std::string(name));
  if (inserted) it->second = std::make_unique<Entry>();
  // The entry stays alive while users > 0, so the pointer survives the waits below.
  Entry* e = it->second.get();
  ++e->users;
  while (e->held) e->freed.wait(t.mu);
  e->held = true;
}

void unlockname(std::string_view name) {
  Table& t = table();
  MutexLock lock(t.mu);
  auto it = t.entries.find(std::string(name));
  if (it == t.entries.end() || !it->second->held) return;
  Entry* e = it->second.get();
  e->held = false;
  if (--e->users == 0) {
    t.entries.erase(it);
  } else {
    e->freed.notify_one();
  }
}

int TEST_named_lock_users(std::string_view name) {
  Table& t = table();
  MutexLock lock(t.mu);
  auto it = t.entries.find(std::string(name));
  return it == t.entries.end() ? 0 : it->second->users;
}
