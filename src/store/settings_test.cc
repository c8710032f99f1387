/*
 * Tests loading and saving the settings file in a temporary folder through FaultyFileSystem, which
 * counts writes and can be told to fail one. The cases cover a missing file, a partial file, an
 * unreadable file and saves that fail or are refused.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "store/test_util.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // The data folder must exist before the settings file can be written into it.
  SettingsTest() { fs_.create_dirs(folder_.path() + "/data/rules"); }
  std::string file() const { return settings_path(folder_.path()); }
  std::string read() { return fs_.read_file(file()).value_or("<none>"); }

  TempFolder folder_;
  FaultyFileSystem fs_;
};

TEST_F(SettingsTest, NoFileGivesDefaultsAndFirstRuleIdCreatesTheFile) {
  prefrec prefs;
  // A non-default value shows that loading replaces the record instead of merging into it.
  prefs.serviceport = 1;  // replaced by the load
  loadsettings(fs_, folder_.path(), prefs);
  EXPECT_EQ(prefs.serviceport, 80);
  EXPECT_EQ(prefs.adminport, 8082);
  EXPECT_EQ(prefs.adminpass, "");
  EXPECT_FALSE(prefs.changeuseragent);
  EXPECT_EQ(prefs.bindto, "");
  // changes() counts writes, so 0 proves the load wrote nothing.
  EXPECT_EQ(fs_.changes(), 0);  // a load writes nothing

  // The counter starts at 0, so the first id is 1; each call saves the file.
  EXPECT_EQ(newruleid(fs_, folder_.path(), prefs), 1);
  EXPECT_EQ(newruleid(fs_, folder_.path(), prefs), 2);
  EXPECT_EQ(newruleid(fs_, folder_.path(), prefs), 3);
  // All seven keys in field order, each ended by CR LF, with booleans written as f or t.
  EXPECT_EQ(read(),
            "serviceport=80\r\n"
            "adminport=8082\r\n"
            "adminpass=\r\n"
            "rulecounter=3\r\n"
            "useragent=Mozilla/3.0 (compatible; vexo Reverse Proxy)\r\n"
            "changeuseragent=f\r\n"
            "bindto=\r\n");
}

TEST_F(SettingsTest, PartialFileKeepsDefaultsAndIsRewrittenWhole) {
  // LF endings, an unknown key and a non-numeric port: the load tolerates all three.
  fs_.write_file(file(), "rulecounter=41\nchangeuseragent=1\nunknown=x\nadminport=abc\n");
  prefrec prefs;
  loadsettings(fs_, folder_.path(), prefs);
  // "abc" is unreadable as a number, so the default 8082 stays.
  EXPECT_EQ(prefs.adminport, 8082);
  EXPECT_TRUE(prefs.changeuseragent);
  EXPECT_EQ(newruleid(fs_, folder_.path(), prefs), 42);
  // The unknown key is gone, adminport is written with its default, and changeuseragent=1 comes
  // back as t.
  EXPECT_EQ(read(),
            "serviceport=80\r\nadminport=8082\r\nadminpass=\r\nrulecounter=42\r\n"
            "useragent=Mozilla/3.0 (compatible; vexo Reverse Proxy)\r\nchangeuseragent=t\r\nbindto=\r\n");

  // A fresh record read back from the rewritten file shows the values survive a round trip.
  prefrec again;
  loadsettings(fs_, folder_.path(), again);
  EXPECT_EQ(again.rulecounter, 42);
  EXPECT_TRUE(again.changeuseragent);
}

TEST_F(SettingsTest, UnreadableFileIsAnErrorAndChangesNothing) {
  fs_.create_dirs(file());  // a folder where the file should be cannot be read as one
  prefrec prefs;
  prefs.adminpass = "secret";
  EXPECT_THROW(loadsettings(fs_, folder_.path(), prefs), EInOutError);
  EXPECT_EQ(prefs.adminpass, "secret");
}

TEST_F(SettingsTest, FailedOrRefusedSaveKeepsThePreviousFile) {
  prefrec prefs;
  prefs.adminpass = "old";
  savesettings(fs_, folder_.path(), prefs);
  const std::string before = read();

  prefs.adminpass = "new";
  // Makes the next write throw before touching the disk.
  fs_.fail_change(1);
  EXPECT_THROW(savesettings(fs_, folder_.path(), prefs), EInOutError);
  EXPECT_EQ(read(), before);

  // A line break would let a browser-entered user agent inject other keys.
  prefs.useragent = "x\r\nadminpass=";
  // Recorded so the refused save can be shown to have made no write at all.
  const int changes = fs_.changes();
  EXPECT_THROW(savesettings(fs_, folder_.path(), prefs), EUnstorableValue);
  EXPECT_EQ(fs_.changes(), changes);
  EXPECT_EQ(read(), before);
}

}  // namespace
