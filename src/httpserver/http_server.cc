/*
 * Serves HTTP/1.0 requests on one client connection. ServeSession reads a header block, lets
 * parse_request_head fill a THeaderInfo, and reads any remaining body with read_body, which spills
 * it to a numbered temporary file through UploadFile once it passes kSpillSize. The request then
 * goes to the handler registered for its method, to OnCommandOther, or to an error page built by
 * server_error_page or unsupported_method_page from StatusText. The loop serves another request on
 * the same connection only while keep-alive is supported and the handler left keep_alive set.
 * Temporary file numbers come from a counter shared by the whole process.
 */
#include "httpserver/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/locked.h"
#include "common/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Numbers of temporary body files, shared by every server of the process. The first number
// drawn is 2.
LockedInt g_upload_counter(1);
constexpr int32_t kUploadCounterMax = 2100000000;

// Milliseconds until deadline, clamped to 0..INT32_MAX; a past deadline gives 0, which callers
// treat as expired.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// The temporary file of one request body; removed when the request is done, on every path.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // The upload object lives for one request in ServeSession, so its file exists while the handler
  // runs and is unlinked when the request ends, even after finish().
  ~UploadFile() { remove(); }

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int32_t number() const { return number_; }

  // Creates a new file under `folder` with the next free number. A number whose file already
  // exists is skipped, so two requests never share a file. False when no file can be created.
  bool create(const std::string& folder) {
    bool made_folder = false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int32_t n = g_upload_counter.increment_wrap(kUploadCounterMax, 1);
      std::string path = folder + "/" + std::to_string(n);
      // O_EXCL fails with EEXIST when the name is taken, and the loop then draws the next number;
      // 0600 limits the file to its owner.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        number_ = n;
        return true;
      }
      // ENOENT means the folder is missing: it is made once, its result unchecked because the next
      // open shows whether it worked, and the same attempt loop continues, up to 1000 numbers in
      // all.
      if (errno == ENOENT && !made_folder) {
        made_folder = true;
        mkdir(folder.c_str(), 0700);
        continue;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  bool append(std::string_view data) {
    while (!data.empty()) {
      // Repeats after partial writes and EINTR; a zero-byte write or other error returns false.
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool finish() {
    int fd = fd_;
    // Only the descriptor is closed; path_ stays, so remove() still unlinks the file later.
    fd_ = -1;
    return close(fd) == 0;
  }

  void remove() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());  // a failure to delete is of no consequence
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
  int32_t number_ = -1;
};

enum class BodyResult { kComplete, kNoReply, kStoreFailed };

// Reads the rest of the body into info.PostData, moving it to `file` once it passes the spill
// size. The file receives at most ContentLength bytes; PostData ends holding the part not moved.
BodyResult read_body(TDXSock& sock, THeaderInfo& info, UploadFile& file,
                     const std::string& folder, int idle_ms) {
  const int64_t length = info.ContentLength;
  // Counts the body bytes already read with the header block.
  int64_t received = static_cast<int64_t>(info.PostData.size());
  int64_t in_file = 0;
  auto move_to_file = [&]() {
    if (!file.is_open() && !file.create(folder)) return false;
    // The file never takes more than ContentLength bytes. Example: length 100, in_file 90 and 20
    // bytes in PostData take 10, and the other 10 are dropped by the clear.
    size_t take = static_cast<size_t>(
        std::clamp<int64_t>(length - in_file, 0, static_cast<int64_t>(info.PostData.size())));
    if (!file.append(std::string_view(info.PostData).substr(0, take))) return false;
    in_file += static_cast<int64_t>(take);
    info.PostData.clear();
    return true;
  };

  char block[TDXServerCore::kBlockSize];
  auto last_byte = Clock::now();
  for (;;) {
    // The loop also goes on while bytes are waiting after the full length; kOverrunAllowance
    // bounds those extra bytes.
    if (received >= length && sock.BytesWaiting() == 0) break;
    if (!sock.IsConnected()) break;  // the client closed: the handler gets what arrived
    // The idle limit runs from the last byte received, not from the start, so a slow but steady
    // sender is never cut off.
    int left = ms_left(last_byte + std::chrono::milliseconds(idle_ms));
    if (left == 0) return BodyResult::kNoReply;
    int n = sock.ReadWithin(block, sizeof block, left);
    // Any error other than 0 and 10060 ends without a reply; those two only loop back to recheck
    // the idle limit.
    if (n < 0 && sock.LastError() != 0 && sock.LastError() != 10060) return BodyResult::kNoReply;
    if (n <= 0) continue;
    last_byte = Clock::now();
    info.PostData.append(block, static_cast<size_t>(n));
    received += n;
    // More bytes than ContentLength plus the allowance drop the connection without an answer.
    if (received > length + TDXHTTPServerCore::kOverrunAllowance) return BodyResult::kNoReply;
    // Spilling whenever PostData passes kSpillSize keeps at most about that much plus one block in
    // memory.
    if (info.PostData.size() > static_cast<size_t>(TDXHTTPServerCore::kSpillSize) &&
        !move_to_file()) {
      return BodyResult::kStoreFailed;
    }
  }
  if (file.is_open()) {
    size_t take = static_cast<size_t>(
        std::clamp<int64_t>(length - in_file, 0, static_cast<int64_t>(info.PostData.size())));
    if (!file.append(std::string_view(info.PostData).substr(0, take)) || !file.finish()) {
      return BodyResult::kStoreFailed;
    }
    // PostData keeps the last part it wrote to the file, so handlers see the body's tail in memory
    // and the whole body in the file.
    info.PostData.resize(take);
    info.UploadFileNumber = file.number();
    info.UploadFilePath = file.path();
  }
  return BodyResult::kComplete;
}

}  // namespace

std::string StatusText(int code) {
  struct Status {
    int code;
    const char* reason;
  };
  static constexpr Status kStatuses[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {306, "Unused"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Time-out"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Time-out"},
      {505, "HTTP Version Not Supported"},
  };
  // A linear search. StatusText(404) gives "404 Not Found"; a code missing from the table, such as
  // 299, gives "500 Internal Server Error".
  for (const Status& s : kStatuses) {
    if (s.code == code) return std::to_string(code) + " " + s.reason;
  }
  return "500 Internal Server Error";
}

std::string server_error_page(int code, std::string_view message) {
  std::string status = StatusText(code);
  // Only the status line and a blank line come before the page, with no other headers.
  std::string page = "HTTP/1.0 " + status + "\r\n\r\n";
  page += "<html><head><title>Error</title>";
  page +=
      "<body bgcolor=aa6666><font size=2 face=verdana,arial color=yellow><BR><BR><blockquote>"
      "<B>Error</B><BR><BR><i>";
  page += status;
  page += "</i><BR><BR>";
  page += message;
  page += "</blockquote></body></head></html>";
  return page;
}

std::string unsupported_method_page(std::string_view method) {
  std::string page = "HTTP/1.0 " + StatusText(400) + "\r\n\r\n";
  page += "<html><head><title>Error</title>";
  page += "<body><h1>Error</h1><hr><h3>Unsupported Method <B>\"";
  // The method comes from the request, so the listed characters are escaped before it goes into
  // the page.
  page += escape_html(method, "&<>\"'");
  page += "\"</B></h3></body></head></html>";
  return page;
}

TDXHTTPServerCore::TDXHTTPServerCore() = default;

TDXHTTPServerCore::~TDXHTTPServerCore() { stop_and_wait(); }

void TDXHTTPServerCore::set_handler(std::string_view method, BasicHandler handler) {
  // Names are upper-cased to match info.Method. Registering a method again replaces its handler;
  // an empty handler still counts as handling, so nothing is written for that method.
  std::string name = upper_ascii(method);
  for (Entry& e : handlers_) {
    if (e.method == name) {
      e.handler = std::move(handler);
      return;
    }
  }
  handlers_.push_back(Entry{std::move(name), std::move(handler)});
}

void TDXHTTPServerCore::ServeSession(TDXClientThread& client) {
  TDXSock& sock = client.Socket;
  std::string buffer;
  char block[kBlockSize];
  bool keep_alive = false;
  do {
    THeaderInfo info;
    info.ClientAddr = sock.PeerAddress();
    info.ClientHost = info.ClientAddr;
    UploadFile upload;

    // The header block: until the blank line, or until 8192 bytes came without one.
    const auto header_deadline = Clock::now() + std::chrono::milliseconds(header_deadline_ms_);
    buffer.clear();
    size_t head_end = std::string::npos;
    for (;;) {
      int left = std::min(ms_left(header_deadline), sock.timeout_ms());
      if (left == 0) return;
      size_t old = buffer.size();
      // A block on the stack, appended: growing the buffer by a block first would zero it.
      int n = sock.ReadWithin(block, kBlockSize, left);
      // With nothing received within the time left, the session ends without an answer.
      if (n <= 0) return;  // closed, failed or silent: no reply
      buffer.append(block, static_cast<size_t>(n));
      // The search restarts 3 bytes before the old end, so a CR LF CR LF split across two reads is
      // found: with old = 10 it starts at 7.
      head_end = buffer.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      // At 8192 bytes without a blank line, the whole buffer goes to parse_request_head as the
      // head, and PostData stays empty.
      if (head_end != std::string::npos || buffer.size() >= 8192) break;
    }
    std::string_view head(buffer);
    if (head_end != std::string::npos) {
      // Bytes after the blank line are the start of the body.
      info.PostData.assign(buffer, head_end + 4);
      head = head.substr(0, head_end + 4);
    }

    // Answers a request whose body was not read: the client may still be sending it, and the
    // close must not reset the connection under the answer.
    auto refuse = [&sock](int code, const std::string& message) {
      sock.set_expect_input(true);
      sock.WriteString(server_error_page(code, message));
    };
    switch (parse_request_head(head, info)) {
      case HeadVerdict::kProceed:
        break;
      case HeadVerdict::kNoReply:
        return;
      case HeadVerdict::kMalformedLine:
        refuse(400, "Malformed header line.");
        return;
      case HeadVerdict::kConflictingLength:
        refuse(400, "Conflicting Content-Length.");
        return;
      case HeadVerdict::kTransferEncoding:
        refuse(411, "Chunked request bodies are not accepted; send a Content-Length.");
        return;
      case HeadVerdict::kTooLarge:
        refuse(413, "Sorry - cannot receive more than " + std::to_string(kMaxContentLength) +
                        " bytes. You tried to send " + std::to_string(info.ContentLength) +
                        " bytes.");
        return;
    }

    // The body folder is "tempup" under appdir_, or relative to the working directory when appdir_
    // is empty.
    if (static_cast<int64_t>(info.PostData.size()) < info.ContentLength) {
      switch (read_body(sock, info, upload, appdir_.empty() ? "tempup" : appdir_ + "/tempup",
                        body_idle_ms_)) {
        case BodyResult::kComplete:
          break;
        case BodyResult::kNoReply:
          return;
        case BodyResult::kStoreFailed:
          refuse(500, "The request body could not be stored.");
          return;
      }
    }
    if (static_cast<int64_t>(info.PostData.size()) > info.ContentLength) {
      // Bytes past ContentLength are discarded, not kept for a next request; the buffer is cleared
      // at the top of the loop.
      info.PostData.resize(static_cast<size_t>(info.ContentLength));
    }

    // Passed by reference, so a handler can clear it to end the session after its answer.
    keep_alive = support_keep_alive_;
    bool handled = false;
    // Any Range header gets 406 before the handler lookup, and the session may still continue.
    if (!info.Range.empty()) {
      sock.WriteString(server_error_page(406, "Byte ranges not accepted."));
      handled = true;
    } else {
      for (Entry& e : handlers_) {
        if (e.method == info.Method) {
          handled = true;
          if (e.handler) e.handler(client, info, keep_alive);
          break;
        }
      }
    }
    if (!handled) {
      // OnCommandOther may set handled to take the request; otherwise a 400 page is written. The
      // connection is not kept in either case.
      if (OnCommandOther) OnCommandOther(client, info, handled);
      if (!handled) sock.WriteString(unsupported_method_page(info.Method));
      keep_alive = false;
    }
    if (!support_keep_alive_) keep_alive = false;
  } while (keep_alive && sock.IsConnected());
}
