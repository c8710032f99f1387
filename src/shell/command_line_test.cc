/*
 * Checks parse_command_line and usage_text with gtest, mostly through tables of rows. The cases
 * cover the defaults, every option at once, the "=" form of the value options, the developer
 * switches' prefixes and case, help and version, and bad input. Every bad input must give kError
 * with text that contains the offending piece. SCOPED_TRACE tags each row with its first argument,
 * so a failing row can be found.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, DefaultsWithoutArguments) {
  CommandLine cl = parse_command_line({});
  EXPECT_EQ(cl.action, Action::kRun);
  EXPECT_FALSE(cl.headless);
  EXPECT_EQ(cl.options.appdir, "");
  EXPECT_FALSE(cl.options.devmode);
  EXPECT_FALSE(cl.options.nodevwarn);
  EXPECT_FALSE(cl.options.debuglog);
  // 60 comes from ProgramOptions itself, since the parser writes backend_timeout_seconds only when
  // the option is given.
  EXPECT_EQ(cl.options.backend_timeout_seconds, 60);
}

TEST(CommandLineTest, AllOptionsTogether) {
  CommandLine cl = parse_command_line({"--headless", "--appdir", "/srv/vexo/", "--debuglog",
                                       "--backend-timeout", "5", "-devmode", "-nodevwarn"});
  ASSERT_EQ(cl.action, Action::kRun) << cl.error;
  EXPECT_TRUE(cl.headless);
  // Exercises the slash trimming: "/srv/vexo/" loses its one trailing slash.
  EXPECT_EQ(cl.options.appdir, "/srv/vexo");  // trailing slash dropped
  EXPECT_TRUE(cl.options.debuglog);
  EXPECT_EQ(cl.options.backend_timeout_seconds, 5);
  EXPECT_TRUE(cl.options.devmode);
  EXPECT_TRUE(cl.options.nodevwarn);
}

TEST(CommandLineTest, EqualsFormOfValueOptions) {
  // 86400 proves that the upper bound is accepted, and "/a b" shows that a value containing a
  // space stays whole.
  CommandLine cl = parse_command_line({"--appdir=/a b", "--backend-timeout=86400"});
  ASSERT_EQ(cl.action, Action::kRun) << cl.error;
  EXPECT_EQ(cl.options.appdir, "/a b");
  EXPECT_EQ(cl.options.backend_timeout_seconds, 86400);
}

TEST(CommandLineTest, DeveloperSwitchesInAnyCaseAndPrefix) {
  struct Row {
    std::vector<std::string> args;
    bool devmode, nodevwarn;
  } rows[] = {
      {{"/DEVMODE"}, true, false},
      {{"-DevMode", "/NoDevWarn"}, true, true},
      {{"--devmode"}, true, false},
      {{"--headless", "-nodevwarn"}, false, true},
      // The folder after --appdir is a value, not a switch.
      {{"--appdir", "/devmode"}, false, false},
  };
  for (const Row& row : rows) {
    CommandLine cl = parse_command_line(row.args);
    SCOPED_TRACE(row.args.front());
    // ASSERT stops at the first row that fails to parse, so the flag checks never run on an error
    // result.
    ASSERT_EQ(cl.action, Action::kRun) << cl.error;
    EXPECT_EQ(cl.options.devmode, row.devmode);
    EXPECT_EQ(cl.options.nodevwarn, row.nodevwarn);
  }
}

TEST(CommandLineTest, HelpAndVersion) {
  EXPECT_EQ(parse_command_line({"--help"}).action, Action::kHelp);
  EXPECT_EQ(parse_command_line({"--headless", "-h"}).action, Action::kHelp);
  EXPECT_EQ(parse_command_line({"--version"}).action, Action::kVersion);
  EXPECT_NE(usage_text().find("--backend-timeout SECONDS"), std::string::npos);
}

TEST(CommandLineTest, BadInputIsAnErrorNamingIt) {
  struct Row {
    std::vector<std::string> args;
    std::string in_error;
  } rows[] = {
      {{"--appdir"}, "--appdir"},
      {{"--appdir="}, "--appdir"},
      {{"--backend-timeout"}, "--backend-timeout"},
      {{"--backend-timeout", "0"}, "'0'"},
      {{"--backend-timeout", "-3"}, "'-3'"},
      {{"--backend-timeout", "5s"}, "'5s'"},
      {{"--backend-timeout", "86401"}, "'86401'"},
      {{"--backend-timeout", "99999999999"}, "'99999999999'"},
      {{"--port", "80"}, "--port"},
      {{"devmode"}, "devmode"},  // a switch needs its "-" or "/"
      {{"--headless=yes"}, "--headless=yes"},
  };
  // Missing values name the option; bad numbers appear quoted: "0" and "-3" fail the range test,
  // "5s" leaves text unparsed and "99999999999" overflows int.
  for (const Row& row : rows) {
    CommandLine cl = parse_command_line(row.args);
    SCOPED_TRACE(row.args.front());
    ASSERT_EQ(cl.action, Action::kError);
    // Only containment is checked, so the wording around the named piece may change.
    EXPECT_NE(cl.error.find(row.in_error), std::string::npos) << cl.error;
  }
}

}  // namespace
