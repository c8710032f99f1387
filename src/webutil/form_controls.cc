/*
 * Writes HTML form controls into a Krec and keeps the option list for drop-down lists. formselectC
 * holds its options in three parallel vectors plus a count. addoption grows them one entry at a
 * time through setcapacity, and selectfield reads only the first count() entries.
 */
#include "webutil/form_controls.h"

#include "webutil/krec.h"

// A negative n is treated as 0. resize keeps the leading entries, and count_ is cut so it never
// exceeds the vector length.
void formselectC::setcapacity(int32_t n) {
  if (n < 0) n = 0;
  values_.resize(static_cast<size_t>(n));
  labels_.resize(static_cast<size_t>(n));
  selected_.resize(static_cast<size_t>(n));
  if (count_ > n) count_ = n;
}

void formselectC::addoption(std::string_view value, std::string_view label,
                            std::string_view current) {
  // When the storage is full, it grows by exactly one entry.
  if (static_cast<size_t>(count_) == values_.size()) setcapacity(count_ + 1);
  const size_t i = static_cast<size_t>(count_);
  values_[i] = value;
  labels_[i] = label;
  // Each flag comes from its own comparison, so several options with the same value can all be
  // selected.
  selected_[i] = (current == value);
  ++count_;
}

// Shrinking to 0 drops the stored strings as well as resetting count_.
void formselectC::clear() { setcapacity(0); }

void hiddenfield(std::string_view name, std::string_view value, Krec& out) {
  out.append("<input type=\"hidden\" name=\"", name, "\" value=\"", value, "\">");
}

void textareafield(std::string_view name, std::string_view text, int32_t cols, int32_t rows,
                   Krec& out) {
  out.append("<textarea id=sfm name=\"", name, "\" cols=", std::to_string(cols),
             " rows=", std::to_string(rows), " wrap=soft>", text, "</textarea>");
}

namespace {

// Shared by the checkbox and radio builders. The label follows the closing '>' after one blank and
// is left out when empty.
void choicefield(std::string_view type, std::string_view name, std::string_view value,
                 std::string_view label, bool checked, Krec& out) {
  out.append("<input type=\"", type, "\" name=\"", name, "\" value=\"", value, "\"");
  out.append(checked ? " checked>" : ">");
  if (!label.empty()) out.append(" ", label);
}

}  // namespace

void checkboxfield(std::string_view name, std::string_view value, std::string_view label,
                   bool checked, Krec& out) {
  choicefield("checkbox", name, value, label, checked, out);
}

void radiofield(std::string_view name, std::string_view value, std::string_view label,
                bool checked, Krec& out) {
  choicefield("radio", name, value, label, checked, out);
}

void inputfield(std::string_view name, std::string_view value, int32_t size, int32_t maxlength,
                bool password, Krec& out) {
  out.append("<input id=sfm type=\"", password ? "password" : "text", "\" name=\"", name, "\"");
  if (!value.empty()) {
    // Only double quotes are replaced, by the numeric entity for '"', so the value cannot end its
    // attribute early; every other character passes unchanged.
    std::string quoted;
    quoted.reserve(value.size());
    for (char c : value) {
      if (c == '"') {
        quoted.append("&#34;");
      } else {
        quoted.push_back(c);
      }
    }
    out.append(" value=\"", quoted, "\"");
  }
  if (size > 0) out.append(" size=", std::to_string(size));
  if (maxlength > 0) out.append(" maxlength=", std::to_string(maxlength));
  out.append(">");
}

void selectfield(std::string_view name, const formselectC& options, Krec& out) {
  out.append("<select name=\"", name, "\">");
  // Iterates to count(), not to the vector size, since setcapacity can leave unused slots. Option
  // values are written without quotes.
  for (int32_t i = 0; i < options.count(); ++i) {
    out.append("<option value=", options.value(i));
    if (options.selected(i)) out.append(" selected");
    out.append(">", options.label(i));
  }
  out.append("</select>");
}
