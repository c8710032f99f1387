/*
 * Tests the proxy pipeline end to end. Each fixture test scripts a loopback TestBackend, adds a
 * rule pointing at it, and runs considerresponse (or serve_proxied) on one end of a loopback
 * connection in a worker thread. It then compares what the other end reads until close with the
 * expected bytes. What the backend received checks the forwarded request, and the rule lock and
 * active count are checked after every run. A temporary application directory holds spilled bodies
 * and the debug log, and encode_backend_path is also checked on its own from a table of cases.
 */
#include "proxy/pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpclient/test_backend.h"
#include "httpserver/header_info.h"
#include "httpserver/http_server.h"
#include "httpserver/request_parser.h"
#include "proxy/debug_log.h"
#include "proxy/proxy_pages.h"
#include "store/app_state.h"
#include "store/rule_model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket bound to a loopback port that never listens: connecting to it is refused.
class RefusingPort {
 public:
  // Binding to port 0 on loopback lets the system pick a free port, which getsockname then reads
  // back; without listen, connections to it are refused, and the socket stays bound until
  // destruction.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Two ends of one loopback TCP connection: `server` for the pipeline, `browser` for the test.
struct Connection {
  int server = -1;
  int browser = -1;
  int browser_port = 0;
};

// The accepted end goes to the pipeline and the connecting end plays the browser; its port is the
// client port the connection object is given.
Connection connect_loopback() {
  LoopbackPair pair = loopback_pair();
  EXPECT_GE(pair.accepted, 0);
  return {pair.accepted, pair.connected, pair.connected_port};
}

// Everything `fd` receives until the peer closes, or until 20 s have passed.
std::string read_until_close(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[65536];
  // Polling in 100 ms steps lets the deadline be checked even when nothing arrives, and read
  // returning 0 or an error ends the loop, so a hung pipeline yields what arrived within 20 s
  // instead of blocking the test.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own AppState whose appdir is a fresh temporary directory, removed with
// everything in it when the fixture is destroyed.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    std::string tmpl = (fs::temp_directory_path() / "vexo-pipeline-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl's own buffer, so that buffer holds the created
    // directory's path.
    state_.appdir = ::mkdtemp(tmpl.data());
  }
  ~PipelineTest() override {
    std::error_code ec;
    fs::remove_all(state_.appdir, ec);
  }

  // Appends an enabled rule without conditions (it takes every request) for the backend.
  rule& add_rule(int port, std::string_view requestmod = "", std::string_view responsemod = "") {
    auto r = std::make_unique<rule>();
    // Ids count from 1 in insertion order; tests that clear the rules start again at 1.
    r->id = static_cast<int32_t>(state_.rules.size()) + 1;
    r->address = "http://127.0.0.1";
    r->port = port;
    // parsemods turns each text into the rule's request or response modification list; the tests
    // separate the lines with CR LF.
    parsemods(requestmod, r->requestmods);
    parsemods(responsemod, r->responsemods);
    state_.rules.push_back(std::move(r));
    return *state_.rules.back();
  }

  // Runs the pipeline for the request `head` (+ `body`) and returns what the browser received
  // before the connection closed. Checks that the rule lock and the active count are released.
  std::string run(std::string_view head, uint8_t method, std::string body = "",
                  bool counted = false) {
    // The head must parse to kProceed; the client address is set by hand because no server
    // accepted this connection.
    THeaderInfo request;
    EXPECT_EQ(parse_request_head(head, request), HeadVerdict::kProceed);
    request.ClientAddr = request.ClientHost = "127.0.0.1";
    request.PostData = std::move(body);
    // A file number of 0 satisfies the pipeline's >= 0 test for a spilled body, so the body is
    // then read from the file and PostData carries only a tail.
    if (spill_path_) {
      request.UploadFileNumber = 0;
      request.UploadFilePath = *spill_path_;
    }
    Connection c = connect_loopback();
    // The pipeline runs on its own thread while this thread reads, so a large answer cannot fill
    // the socket buffers and stall the writer.
    auto done = std::async(std::launch::async, [&] {
      TDXClientThread client(server_, c.server, "127.0.0.1", c.browser_port);
      if (counted)
        serve_proxied(state_, client, request, method);
      else
        considerresponse(state_, client, request, method);
    });
    // The browser end is closed only after the pipeline closed its side, and waiting on the worker
    // ensures the lock and counter checks see the finished call.
    std::string answer = read_until_close(c.browser);
    ::close(c.browser);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    // Zero readers and zero active requests show that the call released the rule lock and lowered
    // the active count on this path, failures included.
    EXPECT_EQ(state_.rulelock.readers(), 0);
    EXPECT_EQ(state_.activerequests.get(), 0);
    return answer;
  }

  AppState state_;
  TDXHTTPServerCore server_;  // owner of the connection objects; never started
  // When set, run marks the request's body as spilled to this file.
  std::optional<std::string> spill_path_;
};

// Its path decodes to "/old/a b c" (the + becomes a space, as the debug log test shows) and is
// sent as "/old/a%20b%20c". If-Modified-Since is a field the pipeline removes, and the Cookie
// already carries the password gate's cookie.
constexpr std::string_view kGet =
    "GET /old/a%20b+c?q=1%202 HTTP/1.1\r\n"
    "Host: proxy.test:8000\r\n"
    "User-Agent: UA/1\r\n"
    "Accept: text/html\r\n"
    "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: s=1; vexoRPKS=pw\r\n"
    "X-Custom: v\r\n"
    "\r\n";

// Each case pairs a decoded URI and query with the exact path sent. For example, "/a b/c+d" gives
// "/a%20b/c%2Bd" because space and + are both listed bytes, while 0x7f stays raw in the path but
// becomes %7F in the query.
TEST(EncodeBackendPathTest, EncodesOnlyTheListedBytes) {
  struct Case {
    std::string_view uri, query, path;
  } cases[] = {
      {"/", "", "/"},
      {"/a b/c+d", "", "/a%20b/c%2Bd"},
      {"/x#y%z*<>", "", "/x%23y%25z%2A%3C%3E"},
      {std::string_view("/\x01\x7f\x80\xff", 5), "", "/%01\x7f%80%FF"},
      {"/a?b/c", "", "/a?b/c"},  // a decoded "?" stays
      {"/p", "a b=c d&e+f#", "/p?a%20b=c%20d&e+f#"},
      {"/p", "a=\r\nX-Evil: 1\t\x7f", "/p?a=%0D%0AX-Evil:%201%09%7F"},  // no request splitting
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_backend_path(c.uri, c.query), c.path) << c.uri << " ? " << c.query;
}

// The request modifications add a field with the client address and replace a leading /old with
// /new. The expected backend request shows the HTTP/1.0 request line, Host pointed at the
// backend's port, If-Modified-Since gone, and the fields in the order the pipeline writes them. On
// the answer side, Keep-Alive is dropped and Connection is replaced where it stood.
TEST_F(PipelineTest, ForwardsEditedRequestAndRelaysAnswer) {
  TestBackend backend(BackendScript{
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\n"
      "X-A: b\r\n\r\nhello"});
  add_rule(backend.port(), "add x-client: [clientip]\r\nreplace uri ^/old\r\n /new");
  // The browser's connection ends with the answer, whatever the backend offered for its own.
  EXPECT_EQ(run(kGet, kProxyGet),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello");
  const std::string port = std::to_string(backend.port());
  EXPECT_EQ(backend.received(),
            "GET /new/a%20b%20c?q=1%202 HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Cookie: s=1; vexoRPKS=pw\r\n"
            "X-Custom: v\r\n"
            "x-client: 127.0.0.1\r\n"
            "Host: proxy.test:" + port + "\r\n"
            "Accept: text/html\r\n"
            "User-Agent: UA/1\r\n"
            "\r\n");
}

TEST_F(PipelineTest, PostFromSpilledFileWithReplacedUserAgent) {
  const std::string path = state_.appdir + "/body";
  // At 3 MiB, the body is far larger than the 100-byte tail put into PostData, so only forwarding
  // from the file can deliver it whole.
  std::string body(3 * 1024 * 1024, 'x');
  // Every 4096th byte gets a letter cycling a to z (byte 4096 is 'b', byte 106496 is 'a' again),
  // so a shifted or reordered block no longer compares equal.
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
  std::ofstream(path, std::ios::binary) << body;
  spill_path_ = path;
  // With changeuseragent on, the browser's User-Agent value must be replaced by the configured
  // one.
  state_.prefs.changeuseragent = true;
  state_.prefs.useragent = "vexo-test/1";
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\nok"});
  add_rule(backend.port());
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: browser\r\nContent-Type: text/plain\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // PostData holds only the tail of a spilled body; the file holds all of it.
  EXPECT_EQ(run(head, kProxyPost, body.substr(body.size() - 100)), "HTTP/1.0 200 OK\r\n\r\nok");
  const std::string got = backend.received();
  // The header ends at the first empty line; everything after it must be the whole file, not the
  // tail in PostData.
  const size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string header = got.substr(0, end + 4);
  EXPECT_EQ(header.rfind("POST /up HTTP/1.0\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos) << header;
  EXPECT_NE(header.find("User-Agent: vexo-test/1\r\n"), std::string::npos) << header;
  EXPECT_EQ(header.find("browser"), std::string::npos) << header;
  // EXPECT_TRUE on == is used so that a failure prints only a byte count rather than megabytes of
  // body.
  EXPECT_TRUE(got.substr(end + 4) == body) << "body of " << got.size() - end - 4 << " bytes";
}

// The cases show several rules. HTTP/1.1 answers without Connection get "Connection: close" at the
// end. A rewritten Location moves to the end in lower case under the request's Host. Chunked
// bodies arrive decoded, with Transfer-Encoding and Content-Length dropped while
// X-Transfer-Encoding stays. An HTTP/1.0 answer without Connection gets none.
TEST_F(PipelineTest, BackendAnswersAreRelayedWithLocationAndResponseEdits) {
  struct Case {
    const char* name;
    std::string reply;
    bool changelocation;
    const char* responsemod;
    std::string expected;
  } cases[] = {
      {"404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, "",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone"},
      {"302 rewritten",
       "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5:8080/login?next=%2F\r\nServer: s\r\n\r\n",
       true, "",
       "HTTP/1.1 302 Found\r\nServer: s\r\nConnection: close\r\n"
       "location: http://proxy.test:8000/login?next=%2F\r\n\r\n"},
      {"302 kept", "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5:8080/x\r\n\r\n", false, "",
       "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5:8080/x\r\nConnection: close\r\n\r\n"},
      {"chunked body decoded, its Transfer-Encoding dropped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Transfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n",
       true, "",
       "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nhello!!!"},
      {"chunked error body decoded too, its stray length dropped",
       "HTTP/1.1 500 Oops\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "4\r\nfail\r\n0\r\n\r\n",
       true, "",
       "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nfail"},
      {"HTTP/1.0 keep-alive answer",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 1\r\n"
       "\r\nx",
       true, "", "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"response modifications", "HTTP/1.0 200 OK\r\nServer: secret\r\nX-Id: 7\r\n\r\nb", true,
       "delete server\r\nadd x-client: [clientip]",
       "HTTP/1.0 200 OK\r\nX-Id: 7\r\nx-client: 127.0.0.1\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the rules makes the newly added rule the only one, with id 1 again.
    state_.rules.clear();
    TestBackend backend(BackendScript{c.reply});
    add_rule(backend.port(), "", c.responsemod).changelocation = c.changelocation;
    EXPECT_EQ(run(kGet, kProxyGet), c.expected);
  }
}

// A disabled rule counts as no rule: the answer is the fixed 404 page and the backend never gets a
// connection.
TEST_F(PipelineTest, NoEnabledRuleGetsNotFoundPageAndNoBackendCall) {
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\n"});
  add_rule(backend.port()).enabled = false;
  EXPECT_EQ(run(kGet, kProxyGet), answerpage("404 Not Found", kNoRulePage));
  EXPECT_EQ(backend.connections(), 0u);
}

// A refused connection gives a problem page naming the URL built from the rule's address, port and
// encoded path. A backend that closes without answering gives a page with the closed-connection
// type, but without the extra sentence problem_page adds only for socket errors.
TEST_F(PipelineTest, BackendFailuresGiveProblemPage) {
  RefusingPort refused;
  const std::string refused_url =
      "http://127.0.0.1:" + std::to_string(refused.port()) + "/old/a%20b%20c?q=1%202";
  add_rule(refused.port());
  EXPECT_EQ(run(kGet, kProxyGet),
            answerpage("502 Bad Gateway",
                       problem_page("EIdSocketError", "Socket Error # 10061\r\nConnection refused.",
                                    refused_url)));

  state_.rules.clear();
  TestBackend closes(BackendScript{""});
  add_rule(closes.port());
  const std::string closed = run(kGet, kProxyGet);
  EXPECT_EQ(closed.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << closed;
  EXPECT_NE(closed.find(">EIdConnClosedGracefully<"), std::string::npos) << closed;
  EXPECT_EQ(closed.find("typically"), std::string::npos) << closed;
}

// A 1.5 s backend time-out against a stalling backend must give 504. The watcher samples while the
// worker is blocked in the exchange and must see one rule-lock reader and one active request, so
// both are held across the backend call.
TEST_F(PipelineTest, HungBackendTimesOutWithRuleLockHeldMeanwhile) {
  TestBackend backend(BackendScript{"", BackendScript::After::kStall});
  add_rule(backend.port());
  state_.backend_timeout_ms = 1500;
  auto watcher = std::async(std::launch::async, [&] {
    // Once the backend has the request, the worker is inside the exchange.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (backend.connections() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return std::pair{state_.rulelock.readers(), state_.activerequests.get()};
  });
  const std::string answer = run(kGet, kProxyGet);
  EXPECT_EQ(answer.rfind("HTTP/1.0 504 Gateway Time-out\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(">EIdReadTimeout<"), std::string::npos) << answer;
  EXPECT_EQ(watcher.get(), (std::pair{1, 1}));
}

// A GET without the cookie gets a form posting back to the same target. Posting the password sets
// the cookie to the rule's password and is not forwarded. A request carrying the cookie is
// forwarded unchanged, and since kGet sends pw against a rule password of PW, the match ignores
// case.
TEST_F(PipelineTest, PasswordGateAnswersItselfOrPasses) {
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\nin"});
  add_rule(backend.port()).password = "PW";

  const std::string asked = run("GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n", kProxyGet);
  EXPECT_EQ(asked.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << asked;
  EXPECT_NE(asked.find("<form action=\"/a?b=c\" method=\"post\">"), std::string::npos) << asked;

  const std::string accepted =
      run("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 23\r\n\r\n", kProxyPost,
          "vexoRPvalid=1&mypass=pw");
  EXPECT_NE(accepted.find("\r\nSet-Cookie: vexoRPKS=PW; version=1; path=/;\r\n"),
            std::string::npos) << accepted;
  EXPECT_EQ(backend.connections(), 0u);  // the form post itself is never forwarded

  EXPECT_EQ(run(kGet, kProxyGet), "HTTP/1.0 200 OK\r\n\r\nin");  // cookie vexoRPKS=pw
  EXPECT_NE(backend.received().find("\r\nCookie: s=1; vexoRPKS=pw\r\n"), std::string::npos);

  // A failure inside the gate names the request's target, escaped.
  const std::string failed =
      run("POST /%3Cb%3E HTTP/1.1\r\nHost: h\r\n\r\n", kProxyPost, "vexoRPvalid=%zz");
  EXPECT_EQ(failed.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << failed;
  EXPECT_NE(failed.find("Request failed for: /&lt;b&gt;</td>"), std::string::npos) << failed;
}

// With debuglog on, a request no rule takes writes no log file. A relayed exchange writes a record
// starting with -REQUEST- that holds the client's request, the header sent to the backend, the
// header received and the header sent to the browser.
TEST_F(PipelineTest, DebugLogRecordsRelayedExchangesOnly) {
  state_.debuglog.set(true);
  const std::string log_path = debug_log_path(state_.appdir);
  run(kGet, kProxyGet);  // no rule: nothing logged
  EXPECT_FALSE(fs::exists(log_path));

  TestBackend backend(BackendScript{"HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5:81/x\r\n\r\n"});
  add_rule(backend.port(), "add x-client: [clientip]");
  run(kGet, kProxyGet);
  const std::string log = read_file(log_path);
  const std::string port = std::to_string(backend.port());
  EXPECT_EQ(log.rfind("-REQUEST-\r\n", 0), 0u) << log;
  for (const std::string& part : {
           std::string("Method: GET\r\nProtocol: HTTP/1.1\r\n"
                       "URI       (fm client): /old/a b c\r\n"
                       "Query     (fm client): q=1 2\r\n"
                       "URI+Query (to server): /old/a%20b%20c?q=1%202\r\n"
                       "Client IP: 127.0.0.1\r\n\r\nHeader from Client: \r\nHost: proxy.test:8000\r\n"),
           "Header sent to Server: \r\nHost: proxy.test:" + port +
               "\r\nUser-Agent: UA/1\r\nAccept: text/html\r\nCookie: s=1; vexoRPKS=pw\r\n"
               "X-Custom: v\r\nx-client: 127.0.0.1\r\n\r\n",
           std::string("Header received from Server: \r\nHTTP/1.1 302 Found\r\n"
                       "Location: http://10.0.0.5:81/x\r\n\r\n"
                       "Header sent to Client: \r\nHTTP/1.1 302 Found\r\nConnection: close\r\n"
                       "location: http://proxy.test:8000/x\r\n\r\n\r\n")})
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n--- in ---\n" << log;
  // The distance from the last "Header sent to Client" to the end of the file equals that part's
  // length, so the record ends there with nothing after it.
  EXPECT_EQ(log.size() - log.rfind("Header sent to Client: "),
            std::string("Header sent to Client: \r\nHTTP/1.1 302 Found\r\nConnection: close\r\n"
                        "location: http://proxy.test:8000/x\r\n\r\n\r\n").size());

  // A log that cannot be written turns the relayed answer into the problem page.
  fs::remove(log_path);
  // A directory with the log file's name makes opening the log for writing fail.
  fs::create_directory(log_path);
  const std::string failed = run(kGet, kProxyGet);
  EXPECT_EQ(failed.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << failed;
  EXPECT_NE(failed.find(">EInOutError<"), std::string::npos) << failed;
}

// serve_proxied counts the request even when shutdown makes considerresponse do nothing. The
// browser sees only the close, the backend gets no connection, and only the counter of the method
// used goes up.
TEST_F(PipelineTest, ShutdownAnswersNothingButCountsTheRequest) {
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\n"});
  add_rule(backend.port());
  state_.shutdownflag.set(true);
  EXPECT_EQ(run(kGet, kProxyGet, "", /*counted=*/true), "");
  EXPECT_EQ(backend.connections(), 0u);
  EXPECT_EQ(state_.getcount.get(), 1);
  state_.shutdownflag.set(false);
  run("HEAD / HTTP/1.0\r\n\r\n", kProxyHead, "", /*counted=*/true);
  EXPECT_EQ(state_.headcount.get(), 1);
  EXPECT_EQ(state_.postcount.get(), 0);
}

}  // namespace
