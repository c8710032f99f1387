/*
 * Tests tGob on query parts, case-insensitive form lookup, form-data bodies left untouched, and
 * bodies read from a spilled file, including one that is missing.
 */
#include "webutil/request_vars.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/file_system.h"
#include "webutil/url_cookie.h"

namespace {

TEST(RequestVarsTest, QueryParts) {
  THeaderInfo request;
  // Gives four parts: "0", an empty one between "&&", "x=1%21", and an empty one after the
  // trailing "&".
  request.QueryString = "0&&x=1%21&";
  tGob gob(request);
  ASSERT_EQ(gob.query_count(), 4);
  EXPECT_EQ(gob.querypart(0), "0");
  EXPECT_EQ(gob.querypart(1), "");
  EXPECT_EQ(gob.querypart(2), "x=1%21");  // as received, not decoded again
  EXPECT_EQ(gob.querypart(3), "");
  EXPECT_EQ(gob.querypart(4), "");
  EXPECT_EQ(gob.querypart(-1), "");

  THeaderInfo empty;
  EXPECT_EQ(tGob(empty).query_count(), 0);
}

TEST(RequestVarsTest, FormValueMatchesWholeNameCaseInsensitively) {
  THeaderInfo request;
  request.QueryString = "pass=fromquery";
  // "PASS=" is the first part that matches "pass=" regardless of case, so the later "pass=second"
  // is never reached; "password=long" does not match "pass=" at all.
  request.PostData = "password=long&PASS=a+b%21&pass=second&valid=1";
  tGob gob(request);
  EXPECT_EQ(gob.form_count(), 4);
  EXPECT_EQ(gob.formvalue("pass"), "a b!");
  EXPECT_EQ(gob.formvalue("password"), "long");
  EXPECT_EQ(gob.formvalue("valid"), "1");
  EXPECT_EQ(gob.formvalue("missing"), "");
  EXPECT_EQ(request.PostData, "");  // the body is taken by the object

  THeaderInfo bad;
  bad.PostData = "x=%G1";
  // The constructor accepts the bad escape; formvalue throws only when it decodes it.
  EXPECT_THROW(tGob(bad).formvalue("x"), EConvertError);
}

TEST(RequestVarsTest, FormDataBodyIsLeftAlone) {
  THeaderInfo request;
  request.IsFormData = true;
  request.PostData = "a=1&b=2";
  tGob gob(request);
  EXPECT_EQ(gob.form_count(), 0);
  EXPECT_EQ(gob.formvalue("a"), "");
  EXPECT_EQ(request.PostData, "a=1&b=2");
}

TEST(RequestVarsTest, SpilledBodyIsReadFromItsFile) {
  // mkdtemp replaces the Xs with a unique name and creates the folder.
  char folder[] = "/tmp/vexo-gob-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/0";
  std::string big = "name=" + std::string(200000, 'z') + "&tail=end";
  real_file_system().write_file(path, big);

  THeaderInfo request;
  request.UploadFileNumber = 0;
  request.UploadFilePath = path;
  // PostData differs from the file, which shows that the value comes from the file.
  request.PostData = "tail=end";  // only the last part is held in memory
  tGob gob(request);
  EXPECT_EQ(gob.formvalue("name").size(), 200000u);
  EXPECT_EQ(gob.formvalue("tail"), "end");
  EXPECT_EQ(request.PostData, "");

  real_file_system().remove_file(path);
  THeaderInfo gone;
  gone.UploadFileNumber = 0;
  gone.UploadFilePath = path;
  // Once the file is removed, the constructor itself throws.
  EXPECT_THROW(tGob{gone}, EInOutError);
  rmdir(folder);
}

}  // namespace
