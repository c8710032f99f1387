/*
 * Writes a systemd unit for the program and, for a Windows build, lists the values of a registry
 * service entry. systemd_unit_text rejects control characters, then escapes the paths.
 * SystemdUnitRegistrar::install writes the text with replace_file and then drives systemctl
 * through a CommandRunner. find_systemctl builds that runner by searching PATH, and it runs the
 * program through run_command with posix_spawn. Failures are reported in ServiceResult rather than
 * thrown, with messages shaped by failed(). uninstall ignores every result.
 */
#include "platform/service_unit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

void check_unit_chars(std::string_view text) {
  for (unsigned char c : text) {
    // Bytes below 0x20 and 0x7f are rejected because a line break would end the value and start a
    // new unit line. Bytes 0x80 and above pass, so UTF-8 paths are accepted.
    if (c < 0x20 || c == 0x7f) {
      throw std::invalid_argument("the path '" + std::string(text) +
                                  "' holds a control character");
    }
  }
}

// A word of ExecStart=: quoted, with the characters systemd would expand or unescape
// ("%" specifiers, "$" variables, backslash escapes) made literal.
std::string exec_word(std::string_view text) {
  // Example: /x%n/a"b becomes "/x%%n/a\"b", with the surrounding quotes added.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A path value such as WorkingDirectory=: only specifiers are expanded there.
std::string path_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Only '%' is doubled. "$", quotes and backslashes stay as they are, so "/$HOME" is written
    // unchanged.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string failed(std::string_view item, int err) {
  return "Failed to set data for '" + std::string(item) + "'\n" + std::strerror(err);
}

// Writes `data` to `path` through a temporary file beside it, so that a crash leaves either
// the old file or the new one. Returns 0 or the errno of the failing step.
int replace_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp replaces the X's and creates the file with mode 0600. The fchmod below widens it to
  // 0644 so that others can read the unit.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return errno;
  int err = 0;
  if (fchmod(fd, 0644) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // EINTR leaves err at 0, so the loop retries. Any other error ends the loop.
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  // close runs even after an earlier failure, but its error is kept only when no earlier one was
  // recorded.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  return err;
}

int run_command(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawn takes char* const*, hence the const_cast. The strings in `argv` outlive the call.
  // The program is started by its full path, so argv[0] is only a label.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns an error number instead of setting errno. Any failure maps to -1.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child that was ended by a signal also gives -1, the same as a spawn failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandRunner find_systemctl() {
  const char* path = std::getenv("PATH");
  // Without PATH, only "/usr/bin:/bin" is searched. Empty entries are skipped, so
  // "/usr/local/bin::/usr/bin" checks /usr/local/bin/systemctl and then /usr/bin/systemctl.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/systemctl";
      if (access(candidate.c_str(), X_OK) == 0) {
        return [candidate](const std::vector<std::string>& argv) {
          return run_command(candidate, argv);
        };
      }
    }
    // No executable candidate was found, so an empty runner is returned and callers test it with
    // !systemctl_.
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::string systemd_unit_text(const ServiceInfo& info) {
  check_unit_chars(info.executable);
  check_unit_chars(info.appdir);
  std::string out;
  out += "# " + info.name + ": " + info.description + "\n";
  out += "[Unit]\n";
  out += "Description=" + info.display_name + "\n";
  out += "After=network.target\n\n";
  out += "[Service]\n";
  out += "Type=simple\n";
  // For /opt/app/run this gives ExecStart="/opt/app/run" --headless --appdir "/opt/app".
  out += "ExecStart=" + exec_word(info.executable) + " --headless --appdir " +
         exec_word(info.appdir) + "\n";
  out += "WorkingDirectory=" + path_value(info.appdir) + "\n\n";
  out += "[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

SystemdUnitRegistrar::SystemdUnitRegistrar(std::string unit_dir, CommandRunner systemctl)
    : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}

std::string SystemdUnitRegistrar::unit_path(const ServiceInfo& info) const {
  return unit_dir_ + "/" + info.name + ".service";
}

ServiceResult SystemdUnitRegistrar::install(const ServiceInfo& info) {
  ServiceResult result;
  const std::string path = unit_path(info);
  std::string text;
  try {
    text = systemd_unit_text(info);
  } catch (const std::invalid_argument& e) {
    result.ok = false;
    result.error = "Failed to set data for '" + path + "'\n" + e.what();
    return result;
  }
  if (int err = replace_file(path, text); err != 0) {
    result.ok = false;
    result.error = failed(path, err);
    return result;
  }
  const std::string unit = info.name + ".service";
  // Without systemctl, ok stays true and only the note tells the user what is left to do.
  if (!systemctl_) {
    result.note = "systemctl was not found: the unit " + path +
                  " is written but not enabled to start at boot.";
    return result;
  }
  systemctl_({"systemctl", "daemon-reload"});
  // A non-zero status fails the install, including -1 when systemctl could not be run. The written
  // unit file stays in place.
  if (int status = systemctl_({"systemctl", "enable", unit}); status != 0) {
    result.ok = false;
    result.error = "Failed to set data for 'systemctl enable " + unit + "'\nexit status " +
                   std::to_string(status);
  }
  return result;
}

void SystemdUnitRegistrar::uninstall(const ServiceInfo& info) {
  const std::string unit = info.name + ".service";
  // The unit is disabled while its file still exists, then the file is removed, then systemd
  // reloads. The unlink result is ignored.
  if (systemctl_) systemctl_({"systemctl", "disable", unit});
  unlink(unit_path(info).c_str());
  if (systemctl_) systemctl_({"systemctl", "daemon-reload"});
}

std::vector<RegistryValue> service_registry_values(const ServiceInfo& info) {
  // The key begins with a backslash and is relative to HKEY_LOCAL_MACHINE.
  const std::string key = "\\SYSTEM\\CurrentControlSet\\Services\\" + info.name;
  auto text = [&](std::string name, std::string data) {
    return RegistryValue{key, std::move(name), false, std::move(data), 0};
  };
  auto dword = [&](std::string name, uint32_t data) {
    return RegistryValue{key, std::move(name), true, "", data};
  };
  // The order of this list is the order in which the values are written. The executable goes under
  // the "Parameters" subkey, not the service key.
  return {
      text("DisplayName", info.display_name),
      text("Description", info.description),
      dword("ErrorControl", 1),
      text("ImagePath", info.appdir + "\\res\\srvany.exe"),
      text("ObjectName", "LocalSystem"),
      dword("Start", 2),
      dword("Type", 272),
      RegistryValue{key + "\\Parameters", "Application", false, info.executable, 0},
  };
}
