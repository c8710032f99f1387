/*
 * Helpers for running the proxy executable end to end. AppDir makes a temporary program folder and
 * writes settings.ini, the binary rule list and each rule's .txt and .act files in the formats the
 * proxy reads. Write_settings must run before the proxy starts, because it chooses the service and
 * admin ports. ProxyProcess forks and execs the proxy with its output in proxy.log. Running()
 * reaps the child once and caches its status in status_, and every later query goes through that
 * cache. The HTTP helpers open loopback sockets, send raw bytes, read until the peer closes or a
 * deadline passes, and split the reply into status line, head and body.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "httpclient/test_backend.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Lowercases ASCII letters only, independent of the locale; used for case-insensitive header
// names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips spaces, tabs, CR and LF at both ends; input made only of whitespace gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Creates missing parent folders and truncates any old file; binary mode keeps CR LF bytes
// unchanged.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Every line, including the last, ends in CR LF.
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// Stores a list of modification lines as one value joined by the "&#13;" entity, e.g. {"a","b"}
// gives "a&#13;b". An empty list gives "".
std::string join_multiline(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "&#13;";
    out += lines[i];
  }
  return out;
}

// Writes four bytes, lowest first: 1 gives 01 00 00 00. Negative values go through uint32 and
// appear in two's complement.
void put_int32_le(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// Builds one .act line: each field is followed by "[SEP]", including the last. Plain is searchstr
// with every '*' removed. Wildcard is set only for simple mode when searchstr contains '*':
// "/pre*" gives 2, "*.example.test" gives 3, and "*needle*" gives 1 because the both-ends check
// runs last and overrides. "a*b" stays 0.
std::string act_line(int id, const Condition& c) {
  std::string plain;
  for (char ch : c.searchstr) {
    if (ch != '*') plain.push_back(ch);
  }
  int wildcard = 0;
  const std::string& s = c.searchstr;
  if (c.mode == 0 && !s.empty() && s.find('*') != std::string::npos) {
    if (s.front() == '*') wildcard = 3;
    if (s.back() == '*') wildcard = 2;
    if (s.front() == '*' && s.back() == '*') wildcard = 1;
  }
  const std::string sep = "[SEP]";
  return std::to_string(id) + sep + std::to_string(c.hfield) + sep + std::to_string(c.mode) + sep +
         c.searchstr + sep + plain + sep + std::to_string(wildcard) + sep +
         std::to_string(c.boolop) + sep + (c.casesens ? "true" : "false") + sep + c.custhead + sep;
}

}  // namespace

std::string proxy_binary() {
  // A non-empty VEXO_PROXY_BIN wins without any check that it is executable; the fallback paths
  // must pass access(X_OK).
  if (const char* env = std::getenv("VEXO_PROXY_BIN"); env != nullptr && *env != '\0') return env;
  for (const char* candidate : {VEXO_SOURCE_DIR "/build/vexoproxy", VEXO_BINARY_DIR "/vexoproxy"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// ----------------------------------------------------------------------------------- AppDir

AppDir::AppDir() {
  // Mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vexo-e2e-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made != nullptr ? fs::path(made) : fs::path();
  // nginx workers started by a test may run as an unprivileged user and read files here.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

AppDir::~AppDir() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void AppDir::write_settings(const std::vector<std::string>& extra) {
  // New ports on every call; the loop repeats until the admin port differs from the service port.
  service_port_ = free_loopback_port();
  do {
    admin_port_ = free_loopback_port();
  } while (admin_port_ == service_port_);
  std::vector<std::string> lines = {"serviceport=" + std::to_string(service_port_),
                                    "adminport=" + std::to_string(admin_port_), "bindto=127.0.0.1"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  write_file(path_ / "data" / "settings.ini", crlf_lines(lines));
}

void AppDir::write_rules(const std::vector<Rule>& rules) {
  std::string list;
  // The list file holds the rule count followed by each id, all as little-endian int32: ids 1 and
  // 2 give 12 bytes. Rules keep the order of the vector.
  put_int32_le(list, static_cast<int32_t>(rules.size()));
  for (const Rule& r : rules) put_int32_le(list, r.id);
  fs::path dir = path_ / "data" / "rules";
  write_file(dir / "list", list);
  for (const Rule& r : rules) {
    // Key=value lines with booleans stored as "t" or "f". ConditionidCOUNT must match the number
    // of lines written to the .act file below.
    write_file(dir / (std::to_string(r.id) + ".txt"),
               crlf_lines({"name=rule " + std::to_string(r.id), "address=" + r.address,
                           "port=" + std::to_string(r.port), "descr=",
                           "requestmod=" + join_multiline(r.requestmod),
                           "responsemod=" + join_multiline(r.responsemod),
                           "conditionidCOUNT=" + std::to_string(r.conditions.size()),
                           "requestidCOUNT=0", "responseidCOUNT=0",
                           std::string("enabled=") + (r.enabled ? "t" : "f"),
                           std::string("changelocation=") + (r.changelocation ? "t" : "f"),
                           "password=" + r.password}));
    std::string act;
    for (size_t i = 0; i < r.conditions.size(); ++i) {
      // Condition ids are positions in the rule's vector starting at 0, not rule ids.
      act += act_line(static_cast<int>(i), r.conditions[i]) + "\r\n";
    }
    write_file(dir / (std::to_string(r.id) + ".act"), act);
  }
}

std::string AppDir::read(const std::string& relative) const {
  // Reads the whole file in binary mode; a file that cannot be opened leaves the output empty.
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool AppDir::exists(const std::string& relative) const { return fs::exists(path_ / relative); }

// ------------------------------------------------------------------------------ ProxyProcess

ProxyProcess::ProxyProcess(const AppDir& dir, const std::vector<std::string>& extra_args)
    : log_path_(dir.path() / "proxy.log") {
  std::string bin = proxy_binary();
  std::vector<std::string> args = {bin, "--headless", "--appdir", dir.path().string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // Execv needs non-const char*, so argv points into the args strings, which stay alive until the
  // exec in the child.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The log is opened before fork so the child inherits it. O_CLOEXEC applies only to this
  // descriptor; the dup2 copies on stdout and stderr do not carry it, so they survive the exec.
  int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    // The test process may block the stop signals for its own watcher tests; the child must
    // receive them normally.
    sigset_t none;
    sigemptyset(&none);
    // Clears the inherited signal mask, because blocked signals stay blocked across exec.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    execv(argv[0], argv.data());
    // Runs only when execv fails. _exit skips the parent's atexit handlers and stdio flushing in
    // the child copy.
    _exit(127);
  }
  // The parent closes its copy; the child keeps its own duplicates.
  close(log_fd);
}

ProxyProcess::~ProxyProcess() {
  // Kills only a child that has not been reaped yet, so a pid that was already waited for is never
  // signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

bool ProxyProcess::running() {
  if (status_) return false;
  int st = 0;
  // A non-blocking poll: r == pid_ means the child ended and is reaped now, 0 means it is still
  // running, and -1 counts as not running.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code 2 stays 2, while death by SIGKILL (9) is stored as 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

// Checks the child before each connection attempt, so a proxy that crashed fails at once instead
// of waiting out the deadline. Attempts are spaced 20 ms apart.
bool ProxyProcess::wait_listening(int port, milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (!running()) return false;
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ProxyProcess::signal(int signo) {
  // Signals only a live, unreaped child.
  if (running()) kill(pid_, signo);
}

std::optional<int> ProxyProcess::wait_exit(milliseconds deadline) {
  auto end = Clock::now() + deadline;
  // Running() fills status_ when it reaps the child, so the value returned below is set whenever
  // the loop ends without a timeout.
  while (running()) {
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ProxyProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ------------------------------------------------------------------------------ HTTP client

std::string HttpReply::header(const std::string& name) const {
  // Matches "name:" at the start of each CR LF line, comparing case-insensitively, so "x-rule"
  // finds "X-Rule: 1". A longer name such as "Content-Type-X:" cannot match.
  std::string want = lower(name) + ":";
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The last line may lack CR LF; it then runs to the end of head.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (lower(line.substr(0, want.size())) == want) return trim(line.substr(want.size()));
    // Skips the CR LF. On the last line pos passes head.size() and the loop stops.
    pos = end + 2;
  }
  return {};
}

// Example: for "HTTP/1.0 200 OK\r\nA: b\r\n\r\nok", first is 15 and end is 21, so head is "A:
// b\r\n\r\n" and body is "ok". Raw bytes without any CR LF all become the status line.
HttpReply parse_reply(std::string raw) {
  HttpReply r;
  r.answered = !raw.empty();
  r.raw = std::move(raw);
  size_t first = r.raw.find("\r\n");
  if (first == std::string::npos) {
    r.status_line = r.raw;
    return r;
  }
  r.status_line = r.raw.substr(0, first);
  size_t end = r.raw.find("\r\n\r\n", first);
  // No blank line arrived (for example, a reply cut off by the deadline), so everything after the
  // status line is head and body stays empty.
  if (end == std::string::npos && r.raw.compare(first, 4, "\r\n\r\n") != 0) {
    r.head = r.raw.substr(first + 2);
    return r;
  }
  // The blank line follows the status line directly, with no header lines; head is then just
  // "\r\n".
  if (end == first) {
    r.head = "\r\n";
    r.body = r.raw.substr(first + 4);
    return r;
  }
  r.head = r.raw.substr(first + 2, end + 4 - (first + 2));
  r.body = r.raw.substr(end + 4);
  return r;
}

int connect_to(int port, const std::string& source_ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source_ip.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process. EINTR retries, and 0 or any other error gives false.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd, milliseconds deadline) {
  std::string out;
  auto end = Clock::now() + deadline;
  char buf[65536];
  for (;;) {
    // The time left is recomputed on every pass, so many small reads still end at the one overall
    // deadline.
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout or error ends the read and returns what arrived so far, which may be a
    // partial reply.
    if (r <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed the connection, which normally ends every exchange here.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

HttpReply http_exchange(int port, const std::string& request, milliseconds deadline,
                        const std::string& source_ip) {
  int fd = connect_to(port, source_ip);
  // A failed connect returns a default reply with answered false.
  if (fd < 0) return {};
  // A failed send is not reported; the reply is read regardless and may be empty.
  send_all(fd, request);
  HttpReply r = parse_reply(read_all(fd, deadline));
  close(fd);
  return r;
}

std::string get_request(const std::string& target, int port,
                        const std::vector<std::string>& headers) {
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

}  // namespace e2e
