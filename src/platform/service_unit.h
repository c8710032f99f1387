#pragma once

// Registration of the program as a service that the operating system starts at boot.
//
// ServiceRegistrar is the small interface the settings dialog uses. On Linux,
// SystemdUnitRegistrar writes a systemd unit "<name>.service" that runs the executable headless
// from its program folder, and enables it with systemctl when systemctl is there. A Windows
// build writes the registry values of service_registry_values() instead, behind the same
// interface. Objects are not shared between threads.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ServiceInfo {
  std::string name = "duzavizi";
  std::string display_name = "vexo Reverse Proxy";
  std::string description = "Reverse proxy and firewall for web services.";
  std::string appdir;      // program folder, no trailing separator
  std::string executable;  // full path of the program's executable
};

struct ServiceResult {
  bool ok = true;
  // On failure: "Failed to set data for '<item>'", then the system's reason on a new line.
  std::string error;
  // On success: anything the user must do by hand (e.g. no systemctl to enable the unit).
  std::string note;
};

class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Writes the service entry, replacing an existing one. Stops at the first item that cannot
  // be written; items written before it stay.
  virtual ServiceResult install(const ServiceInfo& info) = 0;
  // Removes the service entry. Failures are ignored: removing what is not there is no error.
  virtual void uninstall(const ServiceInfo& info) = 0;
};

// Runs a command given as argv (argv[0] is looked up in PATH) and returns its exit status,
// or -1 when it could not be run.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;

inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

// A runner for systemctl when an executable "systemctl" is found in PATH; empty otherwise.
CommandRunner find_systemctl();

// The text of the unit file for `info`: it runs "<executable> --headless --appdir <appdir>" in
// <appdir> at boot (multi-user.target), paths quoted so that systemd takes them literally. Throws std::invalid_argument when a path holds a
// character a unit file cannot carry (a control character such as a line break).
std::string systemd_unit_text(const ServiceInfo& info);

class SystemdUnitRegistrar : public ServiceRegistrar {
 public:
  // `unit_dir` receives "<name>.service"; `systemctl` may be empty (no enabling then).
  SystemdUnitRegistrar(std::string unit_dir, CommandRunner systemctl);

  // Replaces the unit file atomically (temporary file, then rename), then runs
  // "systemctl daemon-reload" (result ignored) and "systemctl enable <name>.service".
  ServiceResult install(const ServiceInfo& info) override;
  // Runs "systemctl disable <name>.service", removes the unit file, "systemctl daemon-reload".
  void uninstall(const ServiceInfo& info) override;

  std::string unit_path(const ServiceInfo& info) const;

 private:
  const std::string unit_dir_;
  const CommandRunner systemctl_;
};

// One value of the Windows service entry under HKEY_LOCAL_MACHINE.
struct RegistryValue {
  std::string key;   // e.g. "\SYSTEM\CurrentControlSet\Services\duzavizi"
  std::string name;  // e.g. "DisplayName"
  bool is_dword = false;
  std::string text;  // REG_SZ data (written with its terminating zero byte)
  uint32_t dword = 0;
};

// The values of the Windows service entry in the order they are written; `appdir` and
// `executable` of `info` are Windows paths there.
std::vector<RegistryValue> service_registry_values(const ServiceInfo& info);
