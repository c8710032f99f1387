/*
 * Implements the FileSystem interface on POSIX calls and hands out one process-wide instance from
 * real_file_system(). Every failure becomes an EInOutError built by io_error, which joins the
 * operation, the quoted path and the strerror text. Fd closes its descriptor on every exit path,
 * so each throw inside read_file, write_file and copy_folder still releases the handle. write_file
 * and copy_folder write in the same order: write_all for the full data, fsync, close with its
 * result checked, and then sync_folder on the containing folder so that the new directory entry is
 * on disk too.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Example: ("Cannot open file", "/a/f", ENOENT) gives Cannot open file "/a/f": followed by the
// system's text for ENOENT.
EInOutError io_error(std::string_view what, const std::string& path, int err) {
  return EInOutError(std::string(what) + " \"" + path + "\": " + std::strerror(err));
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred write may only show here.
  int close() {
    const int r = ::close(fd_);
    // Marks the descriptor as gone so that the destructor does not close it a second time.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Examples: "a/b/c" gives "a/b", "f" gives ".", and "/f" gives "/" because the root has no shorter
// form.
std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write() may take fewer bytes than offered, so the view is advanced past each partial write until
// nothing is left. EINTR retries; any other error throws with the path that the caller passed.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("Cannot write file", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// An fsync on the folder makes renames and newly created entries in it durable, not just the file
// contents.
void sync_folder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw io_error("Cannot open folder", folder, errno);
  if (::fsync(fd.get()) != 0) throw io_error("Cannot flush folder", folder, errno);
}

class DiskFileSystem : public FileSystem {
 public:
  // Only ENOENT maps to std::nullopt. Other open failures, such as no permission, throw, and so
  // does a failed read. The file is read in 64 KiB chunks until read() returns 0.
  std::optional<std::string> read_file(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw io_error("Cannot open file", path, errno);
    }
    std::string data;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw io_error("Cannot read file", path, errno);
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  void write_file(const std::string& path, std::string_view data) override {
    // The pid keeps names apart across processes and the atomic counter keeps them apart across
    // threads, for example "/d/f.tmp-1234-0". O_EXCL makes a name clash fail instead of sharing a
    // file.
    static std::atomic<unsigned> sequence{0};
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(sequence.fetch_add(1));
    try {
      Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd.get() < 0) throw io_error("Cannot create file", path, errno);
      write_all(fd.get(), data, path);
      if (::fsync(fd.get()) != 0) throw io_error("Cannot flush file", path, errno);
      // The close result is checked because a deferred write error may only show up here.
      if (fd.close() != 0) throw io_error("Cannot write file", path, errno);
      if (::rename(temp.c_str(), path.c_str()) != 0) throw io_error("Cannot replace file", path, errno);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    // This runs outside the try, so a failure here throws after `path` has already been replaced.
    sync_folder(parent_folder(path));
  }

  void remove_file(const std::string& path) override {
    // ENOENT is accepted, so removing an absent file does nothing.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw io_error("Cannot delete file", path, errno);
    }
  }

  bool exists(const std::string& path) override {
    struct stat st;
    // stat follows symlinks. Any failure, including a permission error, yields false.
    return ::stat(path.c_str(), &st) == 0;
  }

  void create_dirs(const std::string& path) override {
    if (path.empty()) return;
    // Each prefix that ends just before a '/' is created, then the whole path. For "/a/b" these
    // are "/a" and "/a/b". Position 0 is skipped so that an empty prefix is never made for a
    // leading slash.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      if (pos != path.size() && path[pos] != '/') continue;
      const std::string prefix = path.substr(0, pos);
      // EEXIST is tolerated for every prefix, even when the existing entry is a file. The stat
      // below catches a file at the final path.
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        throw io_error("Cannot create folder", prefix, errno);
      }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw EInOutError("Cannot create folder \"" + path + "\": a file of that name exists");
    }
  }

  void copy_folder(const std::string& from, const std::string& to) override {
    // mkdir without EEXIST tolerance makes an existing `to` throw.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), &::closedir);
    if (!dir) throw io_error("Cannot open folder", from, errno);
    if (::mkdir(to.c_str(), 0755) != 0) throw io_error("Cannot create folder", to, errno);
    while (true) {
      // readdir returns nullptr both at the end and on error, so errno is cleared first to tell
      // the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) throw io_error("Cannot list folder", from, errno);
        break;
      }
      const std::string source = from + "/" + entry->d_name;
      struct stat st;
      // lstat does not follow symlinks. Links, subfolders, "." and ".." therefore fail S_ISREG and
      // are skipped.
      if (::lstat(source.c_str(), &st) != 0) throw io_error("Cannot examine file", source, errno);
      if (!S_ISREG(st.st_mode)) continue;
      std::optional<std::string> data = read_file(source);
      if (!data) continue;  // removed meanwhile
      const std::string target = to + "/" + entry->d_name;
      Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd.get() < 0) throw io_error("Cannot create file", target, errno);
      write_all(fd.get(), *data, target);
      if (::fsync(fd.get()) != 0) throw io_error("Cannot flush file", target, errno);
      if (fd.close() != 0) throw io_error("Cannot write file", target, errno);
    }
    sync_folder(to);
    sync_folder(parent_folder(to));
  }
};

}  // namespace

FileSystem& real_file_system() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads.
  static DiskFileSystem disk;
  return disk;
}
