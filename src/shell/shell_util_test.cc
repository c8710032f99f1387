// Temporary folders and the stop-signal watcher.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "shell/program.h"
#include "shell/stop_signals.h"

namespace {

namespace fs = std::filesystem;

// A unique folder made by mkdtemp; its whole tree is removed when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vexo-shell-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TempFoldersTest, PrepareEmptiesThemAndRemoveDeletesThem) {
  TempDir dir;
  // A nested left-over file shows that prepare removes whole trees, and keep.txt shows it leaves
  // the rest of the folder alone.
  fs::create_directories(dir.path() / "tempup" / "sub");
  std::ofstream(dir.path() / "tempup" / "sub" / "7") << "left over";
  std::ofstream(dir.path() / "tempup" / "2") << "left over";
  std::ofstream(dir.path() / "keep.txt") << "not ours";

  prepare_temp_folders(dir.path().string());
  for (const char* name : {"tempup", "tempdown"}) {
    ASSERT_TRUE(fs::is_directory(dir.path() / name)) << name;
    EXPECT_TRUE(fs::is_empty(dir.path() / name)) << name;
  }

  // A file put in after prepare checks that remove also deletes folders that are not empty.
  std::ofstream(dir.path() / "tempup" / "3") << "body";
  remove_temp_folders(dir.path().string());
  EXPECT_FALSE(fs::exists(dir.path() / "tempup"));
  EXPECT_FALSE(fs::exists(dir.path() / "tempdown"));
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

TEST(TempFoldersTest, ExecutableFolderIsThisTestsFolder) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(executable_folder(), exe.parent_path().string());
}

TEST(StopSignalWatcherTest, DeliversEachSignalToItsThread) {
  // The signals are blocked before the watcher exists, so they queue for its signalfd instead of
  // ending the test process.
  block_stop_signals();
  std::promise<int> first, second;
  int calls = 0;
  {
    StopSignalWatcher watcher([&](int signo) {
      if (++calls == 1) {
        first.set_value(signo);
      } else if (calls == 2) {
        second.set_value(signo);
      }
    });
    // kill() targets the whole process; with the signal blocked, it stays pending until the
    // watcher reads it.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    auto f1 = first.get_future();
    ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f1.get(), SIGTERM);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    auto f2 = second.get_future();
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f2.get(), SIGINT);
  }  // the destructor ends the thread without a signal
  // calls is read only after the destructor has joined the watcher thread.
  EXPECT_EQ(calls, 2);
}

}  // namespace
