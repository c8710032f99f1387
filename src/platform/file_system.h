#pragma once

// The file operations of the store and the request-variable object, behind an interface so that
// tests can inject failures. real_file_system() is the disk; it is safe from any thread, but two
// writers of the same path must be serialised by their caller.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// A file or folder that exists but cannot be read, created, written, renamed or removed. The
// message names the operation, the path and the system's reason.
VEXO_ERROR_CLASS(EInOutError, Exception);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file; std::nullopt when nothing exists at `path`. Throws EInOutError when it exists
  // but cannot be read (a folder, no permission, an I/O error).
  virtual std::optional<std::string> read_file(const std::string& path) = 0;
  // Replaces the file at `path` with `data`: writes a temporary file in the same folder, flushes
  // it to disk and renames it over `path`. Throws EInOutError; after a failure the previous file
  // is as it was and no temporary file remains.
  virtual void write_file(const std::string& path, std::string_view data) = 0;
  // Removes the file when it exists. Throws EInOutError when it exists and cannot be removed.
  virtual void remove_file(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  // Creates the folder and any missing parents. Throws EInOutError.
  virtual void create_dirs(const std::string& path) = 0;
  // Copies the regular files directly inside folder `from` into the new folder `to`, which must
  // not exist yet; everything is flushed to disk. Throws EInOutError (a partial copy may remain).
  virtual void copy_folder(const std::string& from, const std::string& to) = 0;
};

// The process-wide file system on disk.
FileSystem& real_file_system();
