/*
 * Turns the arguments after the program name into a CommandLine result. The result holds an
 * action, the program options, the headless flag and a screenshot folder, or else one line of
 * error text. parse_command_line walks the arguments once and splits "name=value" first, so each
 * value option accepts both the attached form and the next-argument form. Flag options then match
 * exact spellings, and whatever is left goes through switch_word, which accepts any dash or slash
 * prefix and any letter case. The first bad argument ends the walk with an error result; --help
 * and --version end it at once with their own action.
 */
#include "shell/command_line.h"

#include <charconv>
#include <string_view>

#include "common/text.h"

namespace {

// Upper bound for --backend-timeout, inclusive; 86400 seconds is 24 hours. The same number is
// printed in that option's error text.
constexpr int kMaxBackendTimeoutSeconds = 86400;

// The switch word of "-word", "--word" or "/word", lower-cased; empty when `arg` is none of these.
std::string switch_word(std::string_view arg) {
  // Two dashes are tested before one, so "--devmode" yields "devmode" rather than "-devmode".
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-") || arg.starts_with("/")) {
    arg.remove_prefix(1);
  } else {
    // With no prefix the result is empty, which matches no switch: a bare "devmode" becomes
    // "unknown argument".
    return {};
  }
  return lower_ascii(arg);
}

// Splits "--name=value" into name and value; `has_value` tells whether a "=" was there.
std::string_view split_value(std::string_view arg, std::string_view* value, bool* has_value) {
  // Only the first "=" splits, so "--appdir=a=b" gives the name "--appdir" and the value "a=b".
  size_t eq = arg.find('=');
  *has_value = eq != std::string_view::npos;
  if (*has_value) {
    *value = arg.substr(eq + 1);
    return arg.substr(0, eq);
  }
  return arg;
}

// Builds the result for the first bad argument; every field apart from action and error keeps its
// default.
CommandLine error(std::string text) {
  CommandLine result;
  result.action = CommandLine::Action::kError;
  result.error = std::move(text);
  return result;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view inline_value;
    bool has_value = false;
    std::string_view name = split_value(arg, &inline_value, &has_value);

    // Options that take a value: "--name VALUE" or "--name=VALUE".
    auto take_value = [&](std::string* out) -> bool {
      // An attached value wins even when it is empty: "--appdir=" yields "" and does not take the
      // next argument.
      if (has_value) {
        *out = std::string(inline_value);
        return true;
      }
      // Without an attached value, the next argument is taken whatever it looks like, and ++i
      // makes the loop skip it. This is why "--appdir /devmode" sets the folder and never reaches
      // the switch check.
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };

    if (name == "--appdir" || name == "-appdir") {
      std::string dir;
      // One check covers both "--appdir" at the end of the list and an empty value given with "="
      // or as a separate "".
      if (!take_value(&dir) || dir.empty()) return error("--appdir needs a folder");
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // The loop above drops trailing slashes but always keeps one character: "/srv/vexo/" becomes
      // "/srv/vexo", and "/" and "///" both become "/".
      result.options.appdir = dir;
      continue;
    }
    if (name == "--backend-timeout" || name == "-backend-timeout") {
      std::string text;
      if (!take_value(&text)) return error("--backend-timeout needs a number of seconds");
      int seconds = 0;
      // from_chars reports an out-of-range error for "99999999999" instead of wrapping, and
      // invalid_argument for an empty value or a leading "+". It stops early at "5s", which the
      // end check catches, while "-3" parses and then fails the range test.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 ||
          seconds > kMaxBackendTimeoutSeconds) {
        return error("--backend-timeout: '" + text + "' is not a whole number of seconds from 1 to " +
                     std::to_string(kMaxBackendTimeoutSeconds));
      }
      result.options.backend_timeout_seconds = seconds;
      continue;
    }
    // Only the two-dash spelling is recognised, and the folder is stored without any check, even
    // when empty.
    if (name == "--screenshot") {
      // Handled by the status window; headless runs ignore it.
      if (!take_value(&result.screenshot_dir)) return error("--screenshot needs a folder");
      continue;
    }
    // A value attached to anything other than the three value options is rejected here, so
    // "--headless=yes" and "--devmode=1" are both errors.
    if (has_value) return error("unknown argument: " + arg);

    // These spellings are exact and case-sensitive: "--Headless" falls through to switch_word,
    // matches no switch and is rejected.
    if (arg == "--headless" || arg == "-headless") {
      result.headless = true;
    } else if (arg == "--debuglog" || arg == "-debuglog") {
      result.options.debuglog = true;
    } else if (arg == "--help" || arg == "-h" || arg == "-help") {
      // Returns at once, so arguments after --help are never looked at; any before it have already
      // passed their checks.
      result.action = CommandLine::Action::kHelp;
      return result;
    } else if (arg == "--version" || arg == "-version") {
      result.action = CommandLine::Action::kVersion;
      return result;
    } else {
      // switch_word accepts "-", "--" or "/" in any case, so "/DEVMODE", "-DevMode" and
      // "--devmode" all set the same flag.
      std::string word = switch_word(arg);
      if (word == "devmode") {
        result.options.devmode = true;
      } else if (word == "nodevwarn") {
        result.options.nodevwarn = true;
      } else {
        return error("unknown argument: " + arg);
      }
    }
  }
  // An empty list reaches this point directly and gives kRun with default options.
  return result;
}

std::string usage_text() {
  return "Usage: vexoproxy [--headless] [--appdir DIR] [--debuglog] [--backend-timeout SECONDS]\n"
         "                 [-devmode] [-nodevwarn]\n"
         "       vexoproxy --help | --version\n"
         "\n"
         "Runs the vexo Reverse Proxy: the proxy server on the service port and the admin\n"
         "interface on the admin port, both read from DIR/data/settings.ini (defaults 80 and\n"
         "8082). Rules are made in the admin interface and kept under DIR/data/rules/.\n"
         "\n"
         "  --headless                 no status window, even when a display is available\n"
         "  --appdir DIR               program folder (default: the executable's folder)\n"
         "  --debuglog                 start with the debug log (DIR/debuglog.txt) switched on\n"
         "  --backend-timeout SECONDS  idle time-out of backend connections (default 60)\n"
         "  -devmode                   developer mode: admin error pages show the request header\n"
         "  -nodevwarn                 no developer-mode warning at start\n"
         "  --help                     this text\n"
         "  --version                  the program's name and version\n"
         "\n"
         "SIGTERM or SIGINT (Ctrl-C) stops it: new requests are dropped, requests in progress\n"
         "are finished, then the servers stop and the program exits with status 0.\n";
}
