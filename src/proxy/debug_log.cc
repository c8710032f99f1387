/*
 * Builds and stores debug log records. debug_record lays out one exchange as CR LF lines stamped
 * by debug_timestamp. append_debug_record writes that text to the path from debug_log_path while
 * holding that path's named lock. Open and write failures become EInOutError carrying the path and
 * the system message.
 */
#include "proxy/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/named_lock.h"
#include "httpserver/header_info.h"
#include "platform/file_system.h"

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Closes the descriptor on every path.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

// Produces messages such as "Cannot open <path>: <system text>"; noreturn lets callers continue
// without an else branch.
[[noreturn]] void throw_io(const char* what, const std::string& path, int err) {
  throw EInOutError(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::string debug_timestamp(const std::tm& t) {
  char buf[64];
  // An out-of-range month falls back to January rather than indexing past kMonths.
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  // The year keeps two digits, e.g. tm_year 94 prints 94 and 100 prints 00. The day is unpadded,
  // e.g. 6 prints 6.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %d %s %02d", t.tm_hour, t.tm_min, t.tm_sec,
                t.tm_mday, kMonths[month], (t.tm_year + 1900) % 100);
  return buf;
}

std::string debug_record(const THeaderInfo& request, const DebugExchange& x,
                         const std::tm& local_time) {
  std::string r;
  // Reserving room for the header blocks up front avoids regrowing the string while lines are
  // appended.
  r.reserve(512 + request.RawHeaders.size() + x.header_sent.size() +
            x.header_received.size() + x.header_to_client.size());
  auto line = [&r](std::string_view a, std::string_view b = {}) {
    r.append(a).append(b).append("\r\n");
  };
  line("-REQUEST-");
  line(debug_timestamp(local_time));
  line("Method: ", request.Method);
  line("Protocol: ", request.Protocol);
  line("URI       (fm client): ", request.URI);
  line("Query     (fm client): ", request.QueryString);
  line("URI+Query (to server): ", x.path_sent);
  line("Client IP: ", x.client_ip);
  line("");
  line("Header from Client: ");
  // Header blocks already end in CR LF, so line adds an empty line after each one.
  line(request.RawHeaders);
  line("Header sent to Server: ");
  line(x.header_sent);
  line("Header received from Server: ");
  line(x.header_received);
  line("Header sent to Client: ");
  line(x.header_to_client);
  line("");
  return r;
}

std::string debug_log_path(std::string_view appdir) {
  std::string path(appdir);
  path += "/debuglog.txt";
  return path;
}

void append_debug_record(std::string_view appdir, std::string_view record) {
  const std::string path = debug_log_path(appdir);
  // The lock is taken before the open, so one writer at a time creates and appends. Declared
  // before fd, it is released only after the descriptor closes, even when throw_io unwinds.
  NamedLockGuard lock(path);
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_io("Cannot open", path, errno);
  size_t done = 0;
  // write may store fewer bytes than asked, so this loops until every byte is out, retrying after
  // EINTR.
  while (done < record.size()) {
    ssize_t n = ::write(fd.get(), record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("Cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
}
