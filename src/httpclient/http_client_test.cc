// The client against the scripted loopback backend: exact request bytes, every way an answer
// can end, and the failures a caller must be able to tell apart.

#include "httpclient/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "httpclient/test_backend.h"

namespace {

using After = BackendScript::After;

// What one ExecuteRequest produced: the body returned, or the error it raised.
struct Outcome {
  std::string body;
  std::string error;  // type name, empty when the call returned normally
  std::string message;
  int code = 0;  // status code of a protocol error
  std::string error_body;
};

Outcome execute(TIdHTTP& http, TIdHTTPMethod method, const std::string& url,
                const BodySource* source = nullptr) {
  Outcome o;
  try {
    http.ExecuteRequest(method, url, source, &o.body);
  } catch (const EIdHTTPProtocolException& e) {
    o.error = e.type_name();
    o.message = e.what();
    o.code = e.ErrorCode();
    o.error_body = e.ErrorBody();
  } catch (const EIdException& e) {
    o.error = e.type_name();
    o.message = e.what();
  }
  return o;
}

// A client set up as the proxy sets it up.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    http_.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    http_.HTTPOptions = {hoForceEncodeParams};
    http_.HandleRedirects = false;
    http_.ReadTimeout = 5000;
  }
  TIdHTTP http_;
};

TEST_F(ClientTest, GetGoesToTheUrlHostWithTheCallersHostLine) {
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"});
  TIdHTTPRequest& rq = http_.Request();
  rq.Host = "www.example.org:8080";
  rq.Accept = "text/html";
  rq.UserAgent = "UA/1";
  rq.ContentLength = 55;  // not a POST: never written
  rq.CustomHeaders.SetText("Cookie: a=b\r\nX-Forwarded-For: 10.1.1.1\r\n");

  Outcome o = execute(http_, TIdHTTPMethod::kGet, backend.url("/dir/p.asp?q=a%20b&r=#s"));
  EXPECT_EQ(o.error, "") << o.message;
  EXPECT_EQ(o.body, "hi");
  EXPECT_EQ(backend.received(),
            "GET /dir/p.asp?q=a%20b&r=#s HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Cookie: a=b\r\n"
            "X-Forwarded-For: 10.1.1.1\r\n"
            "Host: www.example.org:8080\r\n"
            "Accept: text/html\r\n"
            "User-Agent: UA/1\r\n"
            "\r\n");
  EXPECT_EQ(http_.Response().StatusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(http_.Response().StatusCode, 200);
  EXPECT_FALSE(http_.Connected());
}

TEST_F(ClientTest, PostSendsLengthAndBodyEvenWhenEmpty) {
  for (std::string body : {std::string("a=1&b=%3D"), std::string()}) {
    SCOPED_TRACE(body);
    TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\nok"});
    TIdHTTP http;
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    http.Request().ContentType = "application/x-www-form-urlencoded";
    http.Request().ContentLength = 999;  // replaced by the body's size
    http.Request().Host = "h";
    BodySource source = BodySource::memory(body);
    Outcome o = execute(http, TIdHTTPMethod::kPost, backend.url("/form"), &source);
    EXPECT_EQ(o.body, "ok") << o.message;
    EXPECT_EQ(backend.received(),
              "POST /form HTTP/1.0\r\n"
              "Connection: keep-alive\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Host: h\r\n"
                  "\r\n" +
                  body);
  }
}

TEST_F(ClientTest, NamedLinesReplaceCustomLinesInPlaceAndEmptyLinesAreSkipped) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TestBackend backend(BackendScript{"HTTP/1.0 204 No Content\r\n\r\n"});
  TIdHTTPRequest& rq = http_.Request();
  rq.CustomHeaders.SetText("X-A: 1\r\nuser-agent: old\r\n\r\nX-B: 2\r\nHost: custom\r\n");
  rq.UserAgent = "new";
  rq.Pragma = "no-cache";
  rq.Date = std::chrono::sys_seconds(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37
  rq.LastModified = rq.Date;
  rq.Connection = "close";  // an explicit value is kept
  Outcome o = execute(http_, TIdHTTPMethod::kGet, backend.url("/"));
  EXPECT_EQ(o.error, "") << o.message;
  EXPECT_EQ(backend.received(),
            "GET / HTTP/1.0\r\n"
            "Connection: close\r\n"
            "Date: Sun, 6 Nov 1994 08:49:37 +0000\r\n"
            "Pragma: no-cache\r\n"
            "X-A: 1\r\n"
            "User-Agent: new\r\n"
            "X-B: 2\r\n"
            "Host: custom\r\n"  // no Host property set: the custom line stays
            "If-Modified-Since: Sun, 6 Nov 1994 08:49:37 +0000\r\n"
            "\r\n");
}

// How each kind of answer ends the call. `after` says what the backend does once its reply is
// out; kStall rows prove the client does not wait for bytes that are not owed.
TEST_F(ClientTest, AnswersEndTheCallAsExpected) {
  struct Row {
    const char* name;
    TIdHTTPMethod method;
    std::string reply;
    After after;
    std::string error;  // expected type name, "" for a normal return
    std::string body;   // returned body, or ErrorBody for a protocol error
    int code;           // expected StatusCode
  };
  const std::string kProto = "EIdHTTPProtocolException";
  std::string many_lines;
  while (many_lines.size() < (2 << 20))
    many_lines += "X-Filler: abcdefgh\r\n";
  const Row rows[] = {
      {"length", TIdHTTPMethod::kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       After::kStall, "", "hello", 200},
      {"chunked", TIdHTTPMethod::kGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       After::kStall, "", "hello", 200},
      {"chunked with extensions and a length", TIdHTTPMethod::kGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
       "3;name=v\r\nhel\r\nA\r\nlo, world!\r\n0\r\nTrailer: x\r\n\r\n",
       After::kStall, "", "hello, world!", 200},
      {"until close", TIdHTTPMethod::kGet, "HTTP/1.0 200 OK\r\nX: y\r\n\r\nall of it",
       After::kClose, "", "all of it", 200},
      {"short body then close", TIdHTTPMethod::kGet,
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcd", After::kClose, "", "abcd", 200},
      {"closed right after the header", TIdHTTPMethod::kGet,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", After::kClose, "", "", 200},
      {"closed inside the header", TIdHTTPMethod::kGet, "HTTP/1.0 200 OK\r\nContent-Ty",
       After::kClose, "", "", 200},
      {"100 then 200", TIdHTTPMethod::kPost,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone",
       After::kStall, "", "done", 200},
      {"HEAD with a length", TIdHTTPMethod::kHead,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", After::kStall, "", "", 200},
      {"204", TIdHTTPMethod::kGet, "HTTP/1.1 204 No Content\r\n\r\n", After::kStall, "", "", 204},
      {"304", TIdHTTPMethod::kGet, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
       After::kStall, kProto, "", 304},
      {"404 with body", TIdHTTPMethod::kGet,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", After::kStall, kProto,
       "not here!", 404},
      {"HEAD 404", TIdHTTPMethod::kHead, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n",
       After::kStall, kProto, "", 404},
      {"500 until close", TIdHTTPMethod::kGet, "HTTP/1.0 500 Oops\r\n\r\nbroken", After::kClose,
       kProto, "broken", 500},
      {"302", TIdHTTPMethod::kGet,
       "HTTP/1.0 302 Found\r\nLocation: http://x/y\r\nContent-Length: 3\r\n\r\nabc", After::kClose,
       kProto, "abc", 302},
      {"201 with Location", TIdHTTPMethod::kPost, "HTTP/1.0 201 Created\r\nLocation: /n/1\r\n\r\n",
       After::kClose, kProto, "", 201},
      {"unreadable status", TIdHTTPMethod::kGet, "HTTP/1.0 OK\r\n\r\n", After::kClose, kProto, "",
       -1},
      {"closed before the status line", TIdHTTPMethod::kGet, "", After::kClose,
       "EIdConnClosedGracefully", "", -1},
      {"closed inside a chunk", TIdHTTPMethod::kGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly", After::kClose,
       "EIdConnClosedGracefully", "", 200},
      {"reset", TIdHTTPMethod::kGet, "HTTP/1.0 200 OK\r\n\r\npart", After::kReset, "EIdSocketError",
       "", 200},
      {"endless header line", TIdHTTPMethod::kGet,
       "HTTP/1.0 200 OK\r\nX: " + std::string(2 << 20, 'a'), After::kStall, "EIdException", "",
       200},
      {"endless header", TIdHTTPMethod::kGet, "HTTP/1.0 200 OK\r\n" + many_lines, After::kStall,
       "EIdException", "", 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestBackend backend(BackendScript{r.reply, r.after});
    TIdHTTP http;
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    http.ReadTimeout = 5000;
    std::string post_body = "x";
    BodySource source = BodySource::memory(post_body);
    Outcome o = execute(http, r.method, backend.url("/"), &source);
    EXPECT_EQ(o.error, r.error) << o.message;
    if (r.error == "EIdException") {
      EXPECT_EQ(o.message, "Response header too large");
    }
    if (r.error == kProto) {
      EXPECT_EQ(o.error_body, r.body);
      EXPECT_EQ(o.code, r.code);
      EXPECT_EQ(o.message, http.Response().StatusLine);
      EXPECT_EQ(o.body, "");
    } else if (r.error.empty()) {
      EXPECT_EQ(o.body, r.body);
    }
    if (!r.reply.empty()) {
      EXPECT_EQ(http.Response().StatusCode, r.code);
    }
    http.Disconnect();  // lets a stalling backend finish
  }
}

// A redirect stays readable for relaying: status line, Location and every header line in order.
TEST_F(ClientTest, ProtocolErrorKeepsStatusAndHeaderLines) {
  TestBackend backend(
      BackendScript{"HTTP/1.1 302 Moved\r\nLocation: http://b/x\r\nSet-Cookie: a=1; Path=/\r\n"
                    "Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"});
  Outcome o = execute(http_, TIdHTTPMethod::kGet, backend.url("/"));
  ASSERT_EQ(o.error, "EIdHTTPProtocolException");
  EXPECT_EQ(o.message, "HTTP/1.1 302 Moved");
  const TIdHTTPResponse& r = http_.Response();
  EXPECT_EQ(r.Location, "http://b/x");
  EXPECT_EQ(r.HeaderLines.Text(),
            "Location: http://b/x\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n"
            "Content-Length: 0\r\n");
}

TEST_F(ClientTest, WaitsAreBounded) {
  {
    SCOPED_TRACE("2xx body that never ends: the caller's idle time-out");
    TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\nsome", After::kStall});
    http_.ReadTimeout = 200;
    Outcome o = execute(http_, TIdHTTPMethod::kGet, backend.url("/"));
    EXPECT_EQ(o.error, "EIdReadTimeout");
    EXPECT_EQ(o.message, "Read Timeout");
    http_.Disconnect();
  }
  {
    SCOPED_TRACE("no status line at all");
    TestBackend backend(BackendScript{"", After::kStall});
    Outcome o = execute(http_, TIdHTTPMethod::kGet, backend.url("/"));
    EXPECT_EQ(o.error, "EIdReadTimeout");
    http_.Disconnect();
  }
  {
    SCOPED_TRACE("error body that never ends: the 2000 ms drain");
    TestBackend backend(BackendScript{"HTTP/1.0 404 Not Found\r\n\r\npartial", After::kStall});
    http_.ReadTimeout = 60000;
    Outcome o = execute(http_, TIdHTTPMethod::kGet, backend.url("/"));
    EXPECT_EQ(o.error, "EIdReadTimeout");
    EXPECT_EQ(http_.Response().StatusCode, 404);
    http_.Disconnect();
  }
  {
    SCOPED_TRACE("a backend that never reads the request body");
    BackendScript script{"", After::kStall};
    script.read_request = false;
    TestBackend backend(script);
    http_.ReadTimeout = 300;
    std::string big(64 << 20, 'b');  // far beyond what the socket buffers hold
    BodySource source = BodySource::memory(big);
    Outcome o = execute(http_, TIdHTTPMethod::kPost, backend.url("/"), &source);
    EXPECT_EQ(o.error, "EIdSocketError");
    EXPECT_EQ(o.message, "Socket Error # 10060\r\nConnection timed out.");
    http_.Disconnect();
  }
}

// A listener whose accept queue is full drops further connection attempts, so connecting hangs.
TEST_F(ClientTest, ConnectTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::vector<std::unique_ptr<TIdHTTP>> fillers;
  Outcome o;
  // Fill the queue; the attempt that times out is the one under test.
  for (int i = 0; i < 8 && o.error.empty(); ++i) {
    auto h = std::make_unique<TIdHTTP>();
    h->ReadTimeout = 300;
    h->ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    o = execute(*h, TIdHTTPMethod::kGet, "http://127.0.0.1:" + std::to_string(port) + "/");
    // An accepted-but-idle connection ends in a read time-out; keep going until connect fails.
    if (o.error == "EIdReadTimeout")
      o = Outcome{};
    fillers.push_back(std::move(h));
  }
  EXPECT_EQ(o.error, "EIdSocketError");
  EXPECT_EQ(o.message, "Socket Error # 10060\r\nConnection timed out.");
  ::close(fd);
}

TEST_F(ClientTest, SocketErrors) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed_port = std::to_string(ntohs(addr.sin_port));
  ::close(fd);  // nobody listens there now

  Outcome refused = execute(http_, TIdHTTPMethod::kGet, "http://127.0.0.1:" + closed_port + "/");
  EXPECT_EQ(refused.error, "EIdSocketError");
  EXPECT_EQ(refused.message, "Socket Error # 10061\r\nConnection refused.");

  // A name and an IPv6 literal resolve and reach the connect step.
  Outcome by_name = execute(http_, TIdHTTPMethod::kGet, "http://localhost:" + closed_port + "/");
  EXPECT_EQ(by_name.message, "Socket Error # 10061\r\nConnection refused.");
  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
    socklen_t len6 = sizeof a6;
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len6);
    ::close(v6);
    Outcome literal = execute(http_, TIdHTTPMethod::kGet,
                              "http://[::1]:" + std::to_string(ntohs(a6.sin6_port)) + "/");
    EXPECT_EQ(literal.message, "Socket Error # 10061\r\nConnection refused.");
  } else if (v6 >= 0) {
    ::close(v6);  // no IPv6 loopback on this machine
  }

  Outcome unknown = execute(http_, TIdHTTPMethod::kGet, "http://no-such-host.invalid/");
  EXPECT_EQ(unknown.error, "EIdSocketError");
  EXPECT_TRUE(unknown.message.rfind("Socket Error # 1100", 0) == 0) << unknown.message;
}

TEST_F(ClientTest, RefusedBeforeConnecting) {
  struct Row {
    TIdHTTPMethod method;
    std::string url;
    std::string error;
    std::string message;
  };
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\n\r\n"});
  const std::string hostport = "127.0.0.1:" + std::to_string(backend.port());
  const Row rows[] = {
      {TIdHTTPMethod::kGet, "https://" + hostport + "/", "EIdIOHandlerPropInvalid",
       "IOHandler value is not valid"},
      {TIdHTTPMethod::kGet, "ftp://127.0.0.1/", "EIdUnknownProtocol", ""},
      {TIdHTTPMethod::kPut, "http://" + hostport + "/", "EIdException",
       "This request method is supported in HTTP 1.1"},
      {TIdHTTPMethod::kDelete, "http://" + hostport + "/", "EIdException",
       "This request method is supported in HTTP 1.1"},
      {TIdHTTPMethod::kGet, "http://" + hostport.substr(0, 10) + ":99999/", "EIdException",
       "Invalid port number: 99999"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    TIdHTTP http;
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    Outcome o = execute(http, r.method, r.url);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.message, r.message);
  }
  // The first connection the backend sees is this request, so none of the above connected.
  EXPECT_EQ(execute(http_, TIdHTTPMethod::kGet, backend.url("/first")).error, "");
  EXPECT_EQ(backend.received().substr(0, 21), "GET /first HTTP/1.0\r\n");
}

TEST_F(ClientTest, BodyFromFileIsSentWhole) {
  char path[] = "/tmp/vexo_body_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string body(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : body)
    c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary)
      .write(body.data(), static_cast<std::streamsize>(body.size()));

  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"});
  BodySource source = BodySource::file(path);
  Outcome o = execute(http_, TIdHTTPMethod::kPost, backend.url("/up"), &source);
  EXPECT_EQ(o.error, "") << o.message;
  std::string got = backend.received();
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: 300000\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(end + 4) == body) << "body differs, " << got.size() - end - 4 << " bytes";
  std::remove(path);

  TIdHTTP http;
  Outcome missing = execute(http, TIdHTTPMethod::kPost, backend.url("/up"), &source);
  EXPECT_EQ(missing.error, "EIdException");
  EXPECT_EQ(missing.message, std::string("Cannot open request body file ") + path);
}

TEST_F(ClientTest, FollowsRedirectsOnlyWhenAsked) {
  TestBackend backend(std::vector<BackendScript>{
      {"HTTP/1.0 302 Found\r\nLocation: /next?x=1\r\nSet-Cookie: s=9\r\n\r\nmoved"},
      {"HTTP/1.0 200 OK\r\n\r\narrived"}});
  http_.HandleRedirects = true;
  std::string body = "left from before|";
  http_.ExecuteRequest(TIdHTTPMethod::kGet, backend.url("/start"), nullptr, &body);
  EXPECT_EQ(body, "left from before|arrived");
  std::string second = backend.received(1);
  EXPECT_EQ(second.substr(0, second.find("\r\n")), "GET /next?x=1 HTTP/1.0");
  EXPECT_NE(second.find("\r\nCookie: s=9\r\n"), std::string::npos) << second;
}

}  // namespace
