#pragma once

// Test helpers for code that stores files: a scoped temporary folder on disk and a file system
// that passes through to the disk but can be told to fail.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/vexo-test-XXXXXX";
    if (mkdtemp(name) == nullptr) throw EInOutError("mkdtemp failed");
    path_ = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The disk, with a switch that makes the n-th write or removal from now throw EInOutError before
// touching anything, and a count of the writes and removals that went through.
class FaultyFileSystem : public FileSystem {
 public:
  // 1 fails the next change, 2 the one after, 0 none.
  void fail_change(int n) { fail_in_ = n; }
  int changes() const { return changes_; }

  std::optional<std::string> read_file(const std::string& path) override {
    return disk().read_file(path);
  }
  void write_file(const std::string& path, std::string_view data) override {
    before_change(path);
    disk().write_file(path, data);
  }
  void remove_file(const std::string& path) override {
    before_change(path);
    disk().remove_file(path);
  }
  bool exists(const std::string& path) override { return disk().exists(path); }
  void create_dirs(const std::string& path) override { disk().create_dirs(path); }
  void copy_folder(const std::string& from, const std::string& to) override {
    before_change(to);
    disk().copy_folder(from, to);
  }

 private:
  static FileSystem& disk() { return real_file_system(); }
  void before_change(const std::string& path) {
    if (fail_in_ > 0 && --fail_in_ == 0) throw EInOutError("Cannot write file \"" + path + "\": injected failure");
    ++changes_;
  }
  int fail_in_ = 0;
  int changes_ = 0;
};

// Every regular file under `folder` (names relative to it) with its bytes.
inline std::map<std::string, std::string> folder_contents(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().filename().string()] = *real_file_system().read_file(entry.path().string());
  }
  return files;
}
