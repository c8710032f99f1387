/*
 * Finds the running program's folder through the /proc/self/exe link and manages two scratch
 * folders, "tempup" and "tempdown", under an app folder. prepare_temp_folders deletes each and
 * makes it again empty, and remove_temp_folders only deletes them. Filesystem errors are swallowed
 * everywhere, so neither function reports failure.
 */
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/program.h"

namespace fs = std::filesystem;

namespace {

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // failures ignored: whatever is left stays
}

}  // namespace

std::string executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // "." is the answer when the link cannot be read or has no parent part.
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path().string();
}

void prepare_temp_folders(std::string_view appdir) {
  for (const char* name : {"tempup", "tempdown"}) {
    fs::path path = fs::path(appdir) / name;
    remove_tree(path);
    std::error_code ec;
    // A folder that could not be removed or created is left as it is, with no error raised.
    fs::create_directories(path, ec);
  }
}

void remove_temp_folders(std::string_view appdir) {
  for (const char* name : {"tempup", "tempdown"}) remove_tree(fs::path(appdir) / name);
}
