#pragma once

// Krec: the output text that an admin page is built into. Appending grows the buffer by doubling
// (to twice the larger of its current size and the added length), so building a page of many
// small pieces costs linear time. Not thread-safe; one Krec belongs to one request.

#include <cstdint>
#include <string>
#include <string_view>

class Krec {
 public:
  Krec() = default;

  // Appends the pieces in order.
  void append(std::string_view text);
  template <typename... Texts>
  void append(std::string_view first, std::string_view second, const Texts&... rest) {
    append(first);
    append(second, rest...);
  }

  // The page: the used part of the buffer. Valid until the next append or clear.
  std::string_view text() const { return std::string_view(buffer_).substr(0, count_); }
  // Number of characters used.
  int32_t count() const { return count_; }
  // Empties the text (count 0, empty buffer).
  void clear();
  // Returns the page and leaves the Krec empty.
  std::string take();

 private:
  std::string buffer_;  // only the first count_ bytes are the page
  int32_t count_ = 0;
};
