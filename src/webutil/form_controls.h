#pragma once

// Builders of HTML form controls: each appends one control to a Krec. Names, values and labels
// are written as given (not escaped) except where said; callers escape with htmlescape.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Krec;

// The options of a drop-down list, filled by a page handler and written with selectfield.
class formselectC {
 public:
  formselectC() = default;
  // Resizes the storage to n entries, keeping the existing ones (count shrinks when n < count).
  void setcapacity(int32_t n);
  // Adds an option, preselected when current == value (exact comparison).
  void addoption(std::string_view value, std::string_view label, std::string_view current);
  // Removes every option.
  void clear();

  int32_t count() const { return count_; }
  const std::string& value(int32_t i) const { return values_[i]; }
  const std::string& label(int32_t i) const { return labels_[i]; }
  bool selected(int32_t i) const { return selected_[i]; }

 private:
  // Invariant: the three vectors have one length, at least count_.
  std::vector<std::string> values_;
  std::vector<std::string> labels_;
  std::vector<bool> selected_;
  int32_t count_ = 0;
};

// <input type="hidden" name="NAME" value="VALUE">
void hiddenfield(std::string_view name, std::string_view value, Krec& out);
// <textarea id=sfm name="NAME" cols=C rows=R wrap=soft>TEXT</textarea>
void textareafield(std::string_view name, std::string_view text, int32_t cols, int32_t rows,
                   Krec& out);
// <input type="checkbox" name="NAME" value="VALUE"[ checked]>[ LABEL]
void checkboxfield(std::string_view name, std::string_view value, std::string_view label,
                   bool checked, Krec& out);
// As checkboxfield with type="radio".
void radiofield(std::string_view name, std::string_view value, std::string_view label,
                bool checked, Krec& out);
// <input id=sfm type="text|password" name="NAME"[ value="VALUE"][ size=S][ maxlength=M]>
// Double quotes in the value are written as "&#34;"; empty value, size 0 and maxlength 0 are left
// out.
void inputfield(std::string_view name, std::string_view value, int32_t size, int32_t maxlength,
                bool password, Krec& out);
// <select name="NAME"><option value=V[ selected]>LABEL...</select>
void selectfield(std::string_view name, const formselectC& options, Krec& out);
