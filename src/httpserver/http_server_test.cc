/*
 * Runs TDXHTTPServerCore over real loopback sockets and checks every byte a client receives. The
 * fixture gives each test its own appdir with a tempup folder and an ephemeral port on 127.0.0.1.
 * It registers GET, POST and HEAD handlers that copy the request into Seen and echo the method and
 * URI. Client sends raw bytes and reads until the server closes, so an expected answer is the
 * whole stream, and "" means a close with no reply. Seen's release flag holds handlers inside
 * their call, which lets tests fill the connection limit or watch suspend and Stop. The last test
 * drives TDXServerCore alone.
 */
#include "httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_error.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Upper bound for every wait, so a server that never answers fails the test instead of hanging it.
constexpr auto kDeadline = 10s;

// A blocking loopback client whose every wait has a deadline.
class Client {
 public:
  // Connect failure is recorded rather than thrown, so a test can assert on ECONNREFUSED after
  // Stop.
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // errno is read right after connect, before any other call can overwrite it.
    connect_errno_ = connected_ ? 0 : errno;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }

  void send_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server already closed into an error instead
      // of SIGPIPE ending the test process; the rest of the data is then dropped.
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may legitimately stop reading
      done += static_cast<size_t>(n);
    }
  }
  // True when the server's answer ended (or something arrived) within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // poll also reports readable on an orderly close, so a server close with no reply ends the
    // wait early.
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // Everything until the server closes, or what came before the deadline.
  std::string read_all(std::chrono::milliseconds limit = kDeadline) {
    std::string out;
    auto deadline = Clock::now() + limit;
    char buf[65536];
    for (;;) {
      // The time left is recomputed on each pass, so data trickling in cannot stretch the total
      // past `limit`; timed_out_ is set only here, which separates a deadline from a server close.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !readable_within(left)) {
        timed_out_ = true;
        return out;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // recv returns 0 on the server's close, which is the normal end of every exchange.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
  bool timed_out_ = false;
};

// What the handlers saw, for the test thread to wait on.
struct Seen {
  // mu guards all fields below; cv wakes waiters both on a new entry and on a change of release.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<THeaderInfo> requests;  // copies, taken inside the handler
  std::vector<bool> file_existed;     // UploadFilePath existed while the handler ran
  std::vector<std::string> file_contents;
  int entered = 0;
  bool release = true;  // handlers wait until this is true

  // Runs on the connection thread inside the handler: the upload file is read now because it is
  // removed after the handler returns.
  void record(const THeaderInfo& info) {
    std::unique_lock<std::mutex> lock(mu);
    requests.push_back(info);
    bool exists = !info.UploadFilePath.empty() && fs::exists(info.UploadFilePath);
    file_existed.push_back(exists);
    std::string contents;
    if (exists) {
      std::ifstream f(info.UploadFilePath, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(f), {});
    }
    file_contents.push_back(std::move(contents));
    ++entered;
    cv.notify_all();
    // wait_for releases mu while waiting, so other connections' handlers can record and be counted
    // while this one is held; the deadline stops a forgotten release from hanging the test.
    cv.wait_for(lock, kDeadline, [this] { return release; });
  }
  bool wait_entered(int n, std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return entered >= n; });
  }
  void set_release(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    release = on;
    cv.notify_all();
  }
};

// Polls every 5 ms, for conditions that nothing signals, such as file removal or the connection
// count.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and different tests from sharing tempup numbers.
    appdir_ = fs::temp_directory_path() /
              ("vexo_httpserver_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier aborted run left behind.
    fs::remove_all(appdir_);
    fs::create_directories(appdir_ / "tempup");
    server_.set_appdir(appdir_.string());
    server_.set_BindTo("127.0.0.1");
    // Port 0 lets the kernel pick a free port; start reads it back through BoundPort.
    server_.set_ServerPort(0);
    server_.OnNewConnect = [this](TDXClientThread& c) { server_.ServeSession(c); };
    for (const char* method : {"HEAD", "GET", "POST"}) {
      server_.set_handler(method, [this](TDXClientThread& c, THeaderInfo& info, bool&) {
        seen_.record(info);
        // The handler writes the whole reply; with keep-alive off the session then ends and the
        // client sees the close.
        c.Socket.WriteString("HTTP/1.0 200 OK\r\n\r\n" + info.Method + " " + info.URI);
      });
    }
  }
  void TearDown() override {
    // Releases held handlers first; otherwise server_'s destructor would wait up to kDeadline for
    // their connections.
    seen_.set_release(true);
    fs::remove_all(appdir_);
  }
  void start() {
    server_.Start();
    ASSERT_TRUE(server_.listening());
    port_ = server_.BoundPort();
  }
  std::string exchange(const std::string& request) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    c.send_all(request);
    return c.read_all();
  }

  fs::path appdir_;
  Seen seen_;
  TDXHTTPServerCore server_;  // declared last: stopped before the state its handlers use
  int port_ = 0;
};

// Lower-case "post" is matched after upper-casing; "%20" is decoded and the query split off; PUT
// has no entry and no OnCommandOther, so the server answers 400 itself.
TEST_F(HttpServerTest, DispatchesByMethodAndAnswersTheRestItself) {
  server_.set_handler("DELETE", nullptr);  // registered without a handler: handled, no answer
  start();
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /a%20b?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nGET /a b"},
      {"post /p HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nPOST /p"},
      {"HEAD /h HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nHEAD /h"},
      {"DELETE / HTTP/1.0\r\n\r\n", ""},
      {"PUT / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n<html><head><title>Error</title><body><h1>Error</h1><hr>"
       "<h3>Unsupported Method <B>\"PUT\"</B></h3></body></head></html>"},
      // The method is request text: it is escaped in the page.
      {"<SCRIPT>X / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n<html><head><title>Error</title><body><h1>Error</h1><hr>"
       "<h3>Unsupported Method <B>\"&lt;SCRIPT&gt;X\"</B></h3></body></head></html>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(c.request), c.answer) << c.request;
  }
  ASSERT_TRUE(seen_.wait_entered(3));  // also orders the handlers' writes before the reads
  ASSERT_EQ(seen_.requests.size(), 3u);
  // Query, address and host come from the first request, the GET.
  EXPECT_EQ(seen_.requests[0].QueryString, "x=1");
  EXPECT_EQ(seen_.requests[0].ClientAddr, "127.0.0.1");
  EXPECT_EQ(seen_.requests[0].ClientHost, "127.0.0.1");
}

TEST_F(HttpServerTest, OtherHandlerTakesUnregisteredMethods) {
  // Leaving `handled` false makes the server answer 400 itself, as the PATCH exchange shows.
  server_.OnCommandOther = [](TDXClientThread& c, THeaderInfo& info, bool& handled) {
    if (info.Method == "OPTIONS") {
      handled = true;
      c.Socket.WriteString("HTTP/1.0 204 No Content\r\n\r\n");
    }
  };
  start();
  EXPECT_EQ(exchange("OPTIONS * HTTP/1.0\r\n\r\n"), "HTTP/1.0 204 No Content\r\n\r\n");
  // 26 bytes is the status line "HTTP/1.0 400 Bad Request" plus its CRLF.
  EXPECT_EQ(exchange("PATCH / HTTP/1.0\r\n\r\n").substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
}

// Expected bytes of a server_error_page reply for this status and message.
std::string error_page(const std::string& status, const std::string& message) {
  return "HTTP/1.0 " + status +
         "\r\n\r\n<html><head><title>Error</title><body bgcolor=aa6666><font size=2 "
         "face=verdana,arial color=yellow><BR><BR><blockquote><B>Error</B><BR><BR><i>" +
         status + "</i><BR><BR>" + message + "</blockquote></body></head></html>";
}

// A bare LF or NUL inside a line is malformed even though the line ends in CRLF; conflicting
// lengths win over a body that fits the first one; a negative length and a line starting with a
// space end the session silently.
TEST_F(HttpServerTest, ServerRepliesWithoutCallingAHandler) {
  start();
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.0\r\nRange: bytes=0-1\r\n\r\n",
       error_page("406 Not Acceptable", "Byte ranges not accepted.")},
      {"POST / HTTP/1.0\r\nContent-Length: 10485761\r\n\r\n",
       error_page("413 Request Entity Too Large",
                  "Sorry - cannot receive more than 10485760 bytes. You tried to send 10485761 "
                  "bytes.")},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       error_page("411 Length Required",
                  "Chunked request bodies are not accepted; send a Content-Length.")},
      {"GET / HTTP/1.0\r\nX-A: 1\nHost: evil\r\n\r\n",
       error_page("400 Bad Request", "Malformed header line.")},
      {std::string("GET / HTTP/1.0\r\nX-A: 1") + '\0' + "\r\n\r\n",
       error_page("400 Bad Request", "Malformed header line.")},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc",
       error_page("400 Bad Request", "Conflicting Content-Length.")},
      // Sessions that end without any reply.
      {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", ""},
      {"GET / HTTP/1.0\r\n leading-space: x\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(c.request), c.answer) << c.request.substr(0, 80);
  }
  EXPECT_EQ(seen_.entered, 0);
}

TEST_F(HttpServerTest, BodyArrivingInPiecesIsCollectedAndCutToItsLength) {
  start();
  Client c(port_);
  c.send_all("POST /p HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123");
  // No reply within 50 ms: 4 of 10 body bytes have arrived, so the server is still reading.
  ASSERT_FALSE(c.readable_within(50ms));  // the server waits for the rest of the body
  // Six bytes complete the body; the extra five are within kOverrunAllowance and are cut off.
  c.send_all("456789EXTRA");
  EXPECT_EQ(c.read_all(), "HTTP/1.0 200 OK\r\n\r\nPOST /p");
  ASSERT_TRUE(seen_.wait_entered(1));  // also orders the handlers' writes before the reads
  ASSERT_EQ(seen_.requests.size(), 1u);
  EXPECT_EQ(seen_.requests[0].PostData, "0123456789");
  // -1 marks a body kept in memory, below kSpillSize.
  EXPECT_EQ(seen_.requests[0].UploadFileNumber, -1);
}

// The only test of this binary whose bodies go to temporary files: the first number drawn
// after start-up is 2.
TEST_F(HttpServerTest, LargeBodySpillsToATemporaryFileRemovedOnEveryPath) {
  fs::path taken = appdir_ / "tempup" / "3";  // a leftover file that must not be reused
  std::ofstream(taken) << "old";
  server_.set_handler("PUT", [this](TDXClientThread&, THeaderInfo& info, bool&) {
    seen_.record(info);
    throw std::runtime_error("handler failed");
  });
  start();
  // 200000 bytes exceed kSpillSize (131072) and so go to a file; the pattern includes zero bytes,
  // so the file must be binary-exact.
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  Client first(port_);
  // Seven bytes past Content-Length, within the allowance; they must not reach the file.
  first.send_all("POST /up HTTP/1.0\r\nContent-Length: 200000\r\n\r\n" + body + "overrun");
  EXPECT_EQ(first.read_all(), "HTTP/1.0 200 OK\r\n\r\nPOST /up");
  Client second(port_);
  second.send_all("PUT /up HTTP/1.0\r\nContent-Length: 200000\r\n\r\n" + body);
  EXPECT_EQ(second.read_all(), "");  // the handler threw: no reply, the server goes on

  ASSERT_TRUE(seen_.wait_entered(2));  // also orders the handlers' writes before the reads
  ASSERT_EQ(seen_.requests.size(), 2u);
  const THeaderInfo& r = seen_.requests[0];
  EXPECT_EQ(r.UploadFileNumber, 2);
  EXPECT_EQ(fs::path(r.UploadFilePath), appdir_ / "tempup" / "2");
  EXPECT_TRUE(seen_.file_existed[0]);
  EXPECT_EQ(seen_.file_contents[0], body);  // the whole body, nothing more
  // A spilled body keeps only a tail in PostData; the test checks that it is a suffix of the body.
  EXPECT_EQ(r.PostData, body.substr(body.size() - r.PostData.size()));  // its last part
  EXPECT_EQ(seen_.requests[1].UploadFileNumber, 4);  // 3 exists and is skipped
  EXPECT_EQ(seen_.file_contents[1], body);
  // Removal follows the handler's return (or throw) on the connection's thread.
  EXPECT_TRUE(wait_until([&] {
    return !fs::exists(appdir_ / "tempup" / "2") && !fs::exists(appdir_ / "tempup" / "4");
  }));
  EXPECT_TRUE(fs::exists(taken));
  // The thrown exception ended one session only; new connections are still served.
  EXPECT_EQ(exchange("GET /after HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nGET /after");
}

TEST_F(HttpServerTest, IdleClientIsClosedAfterFiveSecondsWithoutReply) {
  start();
  Client c(port_);
  auto begin = Clock::now();
  EXPECT_EQ(c.read_all(15s), "");
  // Not timed out: the server closed the silent connection well before the 15 s limit.
  EXPECT_FALSE(c.timed_out());
  auto waited = Clock::now() - begin;
  // The kernel may hold a silent connection back for a second before handing it over; that
  // second counts toward the five, so the close still comes about five seconds after connecting.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 5800ms);
}

TEST_F(HttpServerTest, SlowClientsCannotHoldAThread) {
  server_.set_header_deadline_ms(600);
  server_.set_body_idle_ms(300);
  start();
  // A header trickling in, each byte well inside the read time-out.
  Client slow_head(port_);
  std::string head = "GET / HTTP/1.0\r\nHost: x\r\n";
  bool closed = false;
  // The 25-byte head never ends in a blank line, so the loop stops only when the 600 ms header
  // deadline closes the connection, after about six bytes.
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    slow_head.send_all(head.substr(i, 1));
    closed = slow_head.readable_within(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(slow_head.read_all(), "");

  // A body that stops arriving.
  Client stalled(port_);
  // Three of ten body bytes, then silence: the 300 ms idle limit ends the session with no reply
  // and no handler call.
  stalled.send_all("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(stalled.read_all(), "");
  EXPECT_FALSE(stalled.timed_out());
  EXPECT_EQ(seen_.entered, 0);
}

TEST_F(HttpServerTest, ConnectionLimitKeepsFurtherConnectionsInTheBacklog) {
  // Two cached threads; both are then held inside handlers.
  server_.set_ThreadCacheSize(2);
  seen_.set_release(false);
  start();
  Client a(port_), b(port_), c(port_);
  a.send_all("GET /a HTTP/1.0\r\n\r\n");
  b.send_all("GET /b HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(seen_.wait_entered(2));
  c.send_all("GET /c HTTP/1.0\r\n\r\n");
  // connect succeeds because the kernel queues the connection even though the server does not take
  // it.
  EXPECT_TRUE(c.connected());  // the kernel's backlog holds it
  EXPECT_FALSE(seen_.wait_entered(3, 300ms));
  EXPECT_EQ(server_.ActiveConnections(), 2);
  seen_.set_release(true);
  // Releasing frees a slot, and the queued request is then served normally.
  EXPECT_EQ(c.read_all(), "HTTP/1.0 200 OK\r\n\r\nGET /c");
  EXPECT_TRUE(wait_until([&] { return server_.ActiveConnections() == 0; }));
}

TEST_F(HttpServerTest, SuspendHoldsNewConnectionsAndStopEndsListening) {
  seen_.set_release(false);
  start();
  Client busy(port_);
  busy.send_all("GET /busy HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(seen_.wait_entered(1));

  // While suspended, a new connection is accepted by the kernel but not served until
  // set_suspend(false).
  server_.set_suspend(true);
  Client held(port_);
  held.send_all("GET /held HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(seen_.wait_entered(2, 300ms));
  server_.set_suspend(false);
  ASSERT_TRUE(seen_.wait_entered(2));

  // Stop closes the listener without waiting for handlers, so a new connect is refused while held
  // sessions still finish.
  server_.Stop();  // returns while both connections are still being served
  EXPECT_FALSE(server_.IsActive());
  Client refused(port_);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);

  seen_.set_release(true);
  EXPECT_EQ(busy.read_all(), "HTTP/1.0 200 OK\r\n\r\nGET /busy");
  EXPECT_EQ(held.read_all(), "HTTP/1.0 200 OK\r\n\r\nGET /held");

  // The restart binds a fresh ephemeral port, so port_ must be read again.
  server_.Start();  // a stopped server starts again
  ASSERT_TRUE(server_.listening());
  port_ = server_.BoundPort();
  EXPECT_EQ(exchange("GET /again HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nGET /again");
}

TEST(ServerCoreTest, ReportsListenerFailureAndMissingHandler) {
  TDXServerCore first;
  first.set_BindTo("127.0.0.1");
  first.set_ServerPort(0);
  first.OnNewConnect = [](TDXClientThread&) {};
  first.Start();
  ASSERT_TRUE(first.listening());

  std::vector<std::string> messages;
  auto collect = [&](const std::string& title, const std::string& text) {
    messages.push_back(title + "|" + text);
  };
  TDXServerCore second;
  second.set_BindTo("127.0.0.1");
  second.set_ServerPort(first.BoundPort());
  second.OnMessage = collect;
  // Without OnNewConnect, Start reports the missing handler through OnMessage and does not listen.
  second.Start();
  EXPECT_FALSE(second.listening());
  std::string port = std::to_string(first.BoundPort());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Developer Trap #1!|You must specify a OnNewConnect Event!");
  EXPECT_FALSE(second.IsActive());

  second.OnNewConnect = [](TDXClientThread&) {};
  // With a handler set, the bind to the port already in use fails and is reported as "Listener on
  // port N|<error text>".
  second.Start();
  EXPECT_FALSE(second.listening());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Listener on port " + port + "|Address already in use");
  second.Stop();

  int code = 0;
  second.OnListenerFailed = [&](int c) { code = c; };
  // Once OnListenerFailed is set it receives the error code, and OnMessage gets nothing more.
  second.Start();
  EXPECT_EQ(code, socket_error::kAddrInUse);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(first.listening());  // the first server is untouched
}

}  // namespace
