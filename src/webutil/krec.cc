/*
 * Stores page text in a string whose first count_ bytes are used; the rest is spare room left by
 * doubling.
 */
#include "webutil/krec.h"

#include <algorithm>
#include <cstring>

void Krec::append(std::string_view text) {
  if (text.empty()) return;
  const size_t used = static_cast<size_t>(count_);
  if (used + text.size() > buffer_.size()) {
    // For example, a 100-byte buffer that must take 10 more bytes grows to 200.
    buffer_.resize(2 * std::max(buffer_.size(), text.size()));
    if (used + text.size() > buffer_.size()) buffer_.resize(used + text.size());
  }
  std::memcpy(buffer_.data() + used, text.data(), text.size());
  count_ = static_cast<int32_t>(used + text.size());
}

void Krec::clear() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  count_ = 0;
}

std::string Krec::take() {
  // Cuts the spare tail off before moving the string out; the clear that follows gives the
  // moved-from buffer a known empty state.
  buffer_.resize(static_cast<size_t>(count_));
  std::string page = std::move(buffer_);
  buffer_.clear();
  count_ = 0;
  return page;
}
