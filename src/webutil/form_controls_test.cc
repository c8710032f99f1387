/*
 * Compares the exact markup each builder writes. It also checks how formselectC marks selected
 * options and how setcapacity and clear change its count.
 */
#include "webutil/form_controls.h"

#include <gtest/gtest.h>

#include <functional>

#include "webutil/krec.h"

namespace {

TEST(FormControlsTest, ExactMarkup) {
  struct Case {
    std::function<void(Krec&)> build;
    const char* html;
  } cases[] = {
      {[](Krec& k) { hiddenfield("valid", "1", k); }, "<input type=\"hidden\" name=\"valid\" value=\"1\">"},
      {[](Krec& k) { textareafield("descr", "a<b", 40, 5, k); },
       "<textarea id=sfm name=\"descr\" cols=40 rows=5 wrap=soft>a<b</textarea>"},
      {[](Krec& k) { checkboxfield("en", "1", "Enabled", true, k); },
       "<input type=\"checkbox\" name=\"en\" value=\"1\" checked> Enabled"},
      {[](Krec& k) { checkboxfield("en", "1", "", false, k); },
       "<input type=\"checkbox\" name=\"en\" value=\"1\">"},
      {[](Krec& k) { checkboxfield("en", "1", "", true, k); },
       "<input type=\"checkbox\" name=\"en\" value=\"1\" checked>"},
      {[](Krec& k) { radiofield("op", "2", "NOT", false, k); },
       "<input type=\"radio\" name=\"op\" value=\"2\"> NOT"},
      {[](Krec& k) { inputfield("name", "say \"hi\"", 30, 100, false, k); },
       "<input id=sfm type=\"text\" name=\"name\" value=\"say &#34;hi&#34;\" size=30 maxlength=100>"},
      {[](Krec& k) { inputfield("pw", "", 0, 0, true, k); },
       "<input id=sfm type=\"password\" name=\"pw\">"},
      {[](Krec& k) { inputfield("p", "", 0, 5, false, k); },
       "<input id=sfm type=\"text\" name=\"p\" maxlength=5>"},
      {[](Krec& k) { selectfield("s", formselectC(), k); }, "<select name=\"s\"></select>"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].html);
    // Each Krec starts with "before|", so the check also shows that the builders append to the
    // text rather than replace it.
    Krec k;
    k.append("before|");
    cases[i].build(k);
    EXPECT_EQ(k.text(), std::string("before|") + cases[i].html);
  }
}

TEST(FormSelectTest, SelectedOptionsAndCapacity) {
  formselectC options;
  // Capacity 1 followed by four additions makes addoption grow the storage three times.
  options.setcapacity(1);
  options.addoption("0", "Custom Field", "2");
  // Both options with value "2" match current and are marked selected; "20" is not, because the
  // comparison is exact.
  options.addoption("2", "Host", "2");
  options.addoption("2", "Host again", "2");
  options.addoption("20", "Other", "2");
  ASSERT_EQ(options.count(), 4);
  Krec k;
  selectfield("hfield", options, k);
  EXPECT_EQ(k.text(),
            "<select name=\"hfield\"><option value=0>Custom Field<option value=2 selected>Host"
            "<option value=2 selected>Host again<option value=20>Other</select>");

  // Shrinking below the count cuts the count to 2.
  options.setcapacity(2);
  EXPECT_EQ(options.count(), 2);
  options.clear();
  EXPECT_EQ(options.count(), 0);
  // After clear, the new option's flag comes from its own comparison with "none".
  options.addoption("a", "A", "none");
  EXPECT_FALSE(options.selected(0));
}

}  // namespace
