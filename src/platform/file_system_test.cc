/*
 * Tests the disk FileSystem inside a fresh folder under /tmp that is created for each test and
 * removed afterwards. entries() counts what a folder holds, so any temporary file left behind by
 * write_file changes the count.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace {

namespace stdfs = std::filesystem;

class DiskFileSystemTest : public ::testing::Test {
 protected:
  DiskFileSystemTest() {
    char name[] = "/tmp/vexo-fs-XXXXXX";
    if (mkdtemp(name) == nullptr) throw EInOutError("mkdtemp failed");
    dir_ = name;
  }
  ~DiskFileSystemTest() override { stdfs::remove_all(dir_); }
  size_t entries(const std::string& folder) const {
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
  }

  std::string dir_;
  FileSystem& fs_ = real_file_system();
};

TEST_F(DiskFileSystemTest, WriteReplacesWholeFileAndLeavesNoTemporary) {
  const std::string path = dir_ + "/f";
  EXPECT_EQ(fs_.read_file(path), std::nullopt);
  // 18 bytes with an embedded zero show that the data is written byte for byte. The shorter second
  // write must not keep the tail of this one.
  fs_.write_file(path, std::string("long old content\0x", 18));
  fs_.write_file(path, "new");
  EXPECT_EQ(fs_.read_file(path), "new");
  // A single entry shows that neither replacement left a temporary file.
  EXPECT_EQ(entries(dir_), 1u);
  fs_.remove_file(path);
  fs_.remove_file(path);  // absent: nothing to do
  EXPECT_FALSE(fs_.exists(path));
}

TEST_F(DiskFileSystemTest, FailedWriteLeavesNoTemporary) {
  // The rename over a non-empty folder fails after the temporary file was written.
  fs_.create_dirs(dir_ + "/busy/inner");
  EXPECT_THROW(fs_.write_file(dir_ + "/busy", "x"), EInOutError);
  // Only "busy" itself remains, so the temporary file was unlinked after the rename failed.
  EXPECT_EQ(entries(dir_), 1u);
  // The parent folder is missing, so the failure comes from creating the temporary file.
  EXPECT_THROW(fs_.write_file(dir_ + "/missing/f", "x"), EInOutError);
  EXPECT_THROW(fs_.read_file(dir_ + "/busy"), EInOutError);  // exists, but is not a file
}

TEST_F(DiskFileSystemTest, FoldersAndCopies) {
  fs_.create_dirs(dir_ + "/a/b/c");
  fs_.create_dirs(dir_ + "/a/b/c");
  fs_.write_file(dir_ + "/a/b/one", "1");
  fs_.write_file(dir_ + "/a/b/two", "22");
  fs_.copy_folder(dir_ + "/a/b", dir_ + "/copy");
  EXPECT_EQ(fs_.read_file(dir_ + "/copy/one"), "1");
  EXPECT_EQ(fs_.read_file(dir_ + "/copy/two"), "22");
  EXPECT_EQ(entries(dir_ + "/copy"), 2u);  // sub-folders are not copied
  // The target now exists, and copy_folder refuses an existing target.
  EXPECT_THROW(fs_.copy_folder(dir_ + "/a/b", dir_ + "/copy"), EInOutError);
  // "one" is a regular file, so the final check in create_dirs throws.
  EXPECT_THROW(fs_.create_dirs(dir_ + "/a/b/one"), EInOutError);
}

}  // namespace
