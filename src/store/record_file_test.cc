/*
 * Checks the record format with literal inputs: the three kinds of line end and the NUL cut-off, a
 * table of typed reads against fixed defaults, removal of the line a read uses, the order of
 * appended writes and the multi-line encoding.
 */
#include "store/record_file.h"

#include <gtest/gtest.h>

namespace {

TEST(RecordFileTest, LineEndsAndNul) {
  EXPECT_EQ(parse_record_lines("a=1\r\nb=2\nc=3\rd=4"), (RecordLines{"a=1", "b=2", "c=3", "d=4"}));
  // An empty line in the middle is kept, and the final CR LF adds no empty line.
  EXPECT_EQ(parse_record_lines("a=1\r\n\r\nb=2\r\n"), (RecordLines{"a=1", "", "b=2"}));
  // The explicit length 15 keeps the NUL and the text after it in the std::string.
  EXPECT_EQ(parse_record_lines(std::string("a=1\r\nb=2\0c=3\r\n", 15)), (RecordLines{"a=1", "b=2"}));
  EXPECT_EQ(parse_record_lines(""), RecordLines{});
  EXPECT_EQ(record_text({"a=1", "b="}), "a=1\r\nb=\r\n");
}

TEST(RecordFileTest, TypedReadTable) {
  enum Kind { kInt, kBool, kString };
  struct Case {
    const char* line;
    Kind kind;
    const char* expected;  // the value read, as text; the defaults are -7, false and "dflt"
  } cases[] = {
      {"Name=x", kString, "x"},             // the key ignores letter case
      {"name= x ", kString, " x "},         // nothing trimmed
      {"name=a=b", kString, "a=b"},
      {"namex=1", kString, "dflt"},
      {"name", kString, "dflt"},
      {"name=", kString, ""},
      {"name=", kInt, "-7"},
      {"name=80", kInt, "80"},
      {"name= 80", kInt, "80"},
      {"name=80 ", kInt, "-7"},
      {"name=-12", kInt, "-12"},
      {"name=+12", kInt, "12"},
      {"name=$1F", kInt, "31"},
      {"name=0x10", kInt, "16"},
      {"name=x10", kInt, "16"},
      {"name=2147483647", kInt, "2147483647"},
      {"name=-2147483648", kInt, "-2147483648"},
      {"name=2147483648", kInt, "-7"},
      {"name=99999999999999999999", kInt, "-7"},
      {"name=1.5", kInt, "-7"},
      {"name=0x", kInt, "-7"},
      {"name=TRUE", kBool, "1"},
      {"name=1", kBool, "1"},
      {"name=t", kBool, "1"},
      {"name=F", kBool, "0"},
      {"name=false", kBool, "0"},
      {"name=0", kBool, "0"},
      {"name=yes", kBool, "0"},  // default false
      {"name=", kBool, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line under test comes after a non-matching line, so each read must search past
    // "other=1".
    RecordLines lines{"other=1", c.line};
    std::string got;
    switch (c.kind) {
      case kInt: got = std::to_string(readint(lines, "name", -7)); break;
      case kBool: got = readbool(lines, "name", false) ? "1" : "0"; break;
      case kString: got = readstring(lines, "name", "dflt"); break;
    }
    EXPECT_EQ(got, c.expected);
  }
  // An unconvertible bool takes a true default too.
  RecordLines yes{"name=yes"};
  EXPECT_TRUE(readbool(yes, "name", true));
}

TEST(RecordFileTest, ReadRemovesTheLineItUsed) {
  RecordLines lines{"port=1", "PORT=2", "name=a"};
  EXPECT_EQ(readint(lines, "port", 0), 1);
  // The second read reaches "PORT=2" only because the first removed "port=1"; the third finds no
  // line and returns the default.
  EXPECT_EQ(readint(lines, "port", 0), 2);
  EXPECT_EQ(readint(lines, "port", 0), 0);
  EXPECT_EQ(lines, RecordLines{"name=a"});
}

TEST(RecordFileTest, WritesAppendInOrder) {
  RecordLines lines;
  writeint(lines, "port", -81);
  writebool(lines, "enabled", true);
  writebool(lines, "changelocation", false);
  writestring(lines, "name", " a=b ");
  writeint(lines, "port", 3);
  // Writes never replace a line, so "port" appears twice in the order it was written.
  EXPECT_EQ(record_text(lines), "port=-81\r\nenabled=t\r\nchangelocation=f\r\nname= a=b \r\nport=3\r\n");
}

TEST(RecordFileTest, MultiLineValues) {
  EXPECT_EQ(encodemultiline("one\r\ntwo\r\n"), "one&#13;two&#13;");
  EXPECT_EQ(encodemultiline("lf\nonly"), "lfonly");
  EXPECT_EQ(decodemultiline("a&#13;&#13;b"), "a\r\n\r\nb");
  // "&#13" without a semicolon is not a marker and passes through unchanged.
  EXPECT_EQ(decodemultiline("&#13&#14;"), "&#13&#14;");
  EXPECT_EQ(decodemultiline(encodemultiline("x\r\ny")), "x\r\ny");
}

}  // namespace
