#pragma once

// Helpers for tests that run the vexoproxy executable: a program folder written by the test
// (settings, rule list, rule and condition files in their stored formats), the proxy as a child
// process, and a raw HTTP client. Every wait has a deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The executable under test: $VEXO_PROXY_BIN, else <source>/build/vexoproxy, else the one of
// this build tree. Empty when none exists.
std::string proxy_binary();


// One activation condition as stored: plainstr and wildcard are derived from `searchstr` as the
// condition editor does.
struct Condition {
  int hfield = 2;        // 0 custom, 1 uri, 2 host, ... 12 query, 13 client ip
  int mode = 0;          // 0 simple, 1 regular expression
  std::string searchstr;
  int boolop = 0;        // 0 OR, 1 AND, 2 NOT
  bool casesens = false;
  std::string custhead;
};

struct Rule {
  int id = 1;
  std::string address = "http://127.0.0.1";
  int port = 80;
  std::vector<std::string> requestmod;   // modification lines
  std::vector<std::string> responsemod;
  bool enabled = true;
  bool changelocation = true;
  std::string password;
  std::vector<Condition> conditions;
};

// A scoped program folder under /tmp (removed with everything in it).
class AppDir {
 public:
  AppDir();
  ~AppDir();
  AppDir(const AppDir&) = delete;
  AppDir& operator=(const AppDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int service_port() const { return service_port_; }
  int admin_port() const { return admin_port_; }

  // data/settings.ini with fresh free ports, bindto 127.0.0.1 and `extra` lines appended
  // (a later key does not override an earlier one, so pass only keys not written here).
  void write_settings(const std::vector<std::string>& extra = {});
  // data/rules/list and every rule's .txt and .act, in table order.
  void write_rules(const std::vector<Rule>& rules);
  std::string read(const std::string& relative) const;  // empty when missing
  bool exists(const std::string& relative) const;

 private:
  std::filesystem::path path_;
  int service_port_ = 0;
  int admin_port_ = 0;
};

// vexoproxy running as a child process with --headless --appdir <dir>; its standard output and
// error go to <dir>/proxy.log. The destructor kills (SIGKILL) and reaps a child still running.
class ProxyProcess {
 public:
  ProxyProcess(const AppDir& dir, const std::vector<std::string>& extra_args = {});
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Waits until `port` on 127.0.0.1 accepts a connection; false when the process ended first
  // or the deadline passed.
  bool wait_listening(int port, milliseconds deadline = seconds(15));
  void signal(int signo);
  // The exit status (WEXITSTATUS, or 128 + signal) once the process has ended, or nothing when
  // it is still running at the deadline.
  std::optional<int> wait_exit(milliseconds deadline);
  bool running();
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct HttpReply {
  bool answered = false;  // at least one byte came back
  std::string raw;
  std::string status_line;  // first line without CR LF
  std::string head;         // lines after the status line, up to and including the empty line
  std::string body;
  // Value of the first header line named `name` (case-insensitive), trimmed; empty if absent.
  std::string header(const std::string& name) const;
};

// Splits raw answer bytes into status line, head and body.
HttpReply parse_reply(std::string raw);

// Opens a connection to 127.0.0.1:port (from `source_ip` when given), sends `request`, reads
// until the peer closes or the deadline passes.
HttpReply http_exchange(int port, const std::string& request, milliseconds deadline = seconds(20),
                        const std::string& source_ip = "");

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(int port, const std::string& source_ip = "");
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes or the deadline passes.
std::string read_all(int fd, milliseconds deadline);

// "GET <target> HTTP/1.0" with Host: 127.0.0.1:<port> and `headers` (each "Name: value").
std::string get_request(const std::string& target, int port,
                        const std::vector<std::string>& headers = {});

}  // namespace e2e
