#pragma once

// The two admin pictures: slot 0 heads every page's navigation column, slot 1 is the forms' submit
// button. Loaded once before the admin server starts and only read afterwards, so readers need no
// lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct AdminImage {
  std::string bytes;     // the file's content; empty when no file was found
  int kind = 0;          // 0 GIF, 1 PNG, 2 JPEG
  int64_t mtime = 0;     // file's last-write time in whole seconds since 1970 (UTC); 0 when missing

  // "image/gif", "image/png" or "image/jpeg" by kind.
  std::string_view content_type() const;
};

struct AdminImages {
  std::array<AdminImage, 2> slots;

  // For slot 0 then 1, tries <appdir>/res/imagearray/<n>.gif, .png and .jpg in this order; each
  // name that exists replaces what an earlier one loaded, so jpg wins over png and png over gif.
  // Throws std::runtime_error naming the file when one exists but cannot be read.
  void load(std::string_view appdir);
};
