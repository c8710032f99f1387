#pragma once

// The command line of vexoproxy, as pure text in and a result out:
//   vexoproxy [--headless] [--appdir DIR] [--debuglog] [--backend-timeout SECONDS]
//             [-devmode] [-nodevwarn] [--help] [--version]
// The switches "devmode" and "nodevwarn" are recognised anywhere, written with a leading "-",
// "--" or "/" and letters in any case. The long options take one or two dashes.

#include <string>
#include <vector>

#include "shell/program.h"

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kError };
  Action action = Action::kRun;
  ProgramOptions options;  // appdir stays empty when --appdir was not given
  bool headless = false;
  std::string screenshot_dir;  // "--screenshot DIR": the status window's test hook
  std::string error;       // for kError: what was wrong, one line
};

// Parses the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text, ending with a line break.
std::string usage_text();
