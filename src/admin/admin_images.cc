/*
 * Loads the two admin pictures from disk into memory before the admin server starts. For each slot
 * it checks the GIF, PNG and JPEG file names in turn, and a later name that exists replaces an
 * earlier one. The loop index doubles as the image kind, so `kExtensions` must keep the order GIF,
 * PNG, JPEG that `content_type` maps back to MIME types.
 */
#include "admin/admin_images.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string_view AdminImage::content_type() const {
  switch (kind) {
    case 1:
      return "image/png";
    case 2:
      return "image/jpeg";
    default:
      return "image/gif";
  }
}

void AdminImages::load(std::string_view appdir) {
  static constexpr const char* kExtensions[] = {"gif", "png", "jpg"};
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    AdminImage image;
    for (int kind = 0; kind < 3; ++kind) {
      std::string path = std::string(appdir) + "/res/imagearray/" + std::to_string(slot) + "." +
                         kExtensions[kind];
      struct stat info {};
      // A missing or non-regular file is skipped quietly. If no name exists at all, the slot keeps
      // the default image: empty bytes, kind 0 (GIF) and mtime 0.
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      std::ifstream in(path, std::ios::binary);
      if (!in.is_open()) throw std::runtime_error("Cannot open the admin image " + path);
      std::ostringstream bytes;
      // Inserting an empty streambuf sets failbit on `bytes`, so an empty file is left as an empty
      // string and that insert is never attempted.
      if (info.st_size > 0) bytes << in.rdbuf();
      if (in.bad()) throw std::runtime_error("Cannot read the admin image " + path);
      image.bytes = std::move(bytes).str();
      image.kind = kind;
      image.mtime = static_cast<int64_t>(info.st_mtime);
    }
    slots[slot] = std::move(image);
  }
}
