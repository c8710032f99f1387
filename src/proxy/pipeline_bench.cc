// Cost of the proxy pipeline per request: the header preparation alone, and a whole
// considerresponse against a loopback backend (backend client and sockets included, the
// listener and request reading of the server excluded).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <benchmark/benchmark.h>

#include "httpclient/test_backend.h"
#include "httpserver/header_info.h"
#include "httpserver/http_server.h"
#include "httpserver/request_parser.h"
#include "proxy/pipeline.h"
#include "store/app_state.h"
#include "store/rule_model.h"

namespace {

// A browser-like GET with a query string and a Connection field, so that the path encoding and the
// request header edits both have work to do.
constexpr std::string_view kRequest =
    "GET /shop/cart/view?item=42&ref=mail HTTP/1.1\r\n"
    "Host: shop.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Cookie: sid=abcdef0123456789; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// Status line and header lines without the final empty line, the form prepare_response_header
// takes as `received`; its Connection field is one that relay_header replaces.
constexpr std::string_view kReceived =
    "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Content-Type: text/html\r\nContent-Length: 1024\r\nConnection: keep-alive\r\n"
    "ETag: \"6b1d-400\"\r\nAccept-Ranges: bytes\r\n";

// Only id, address and port are set, the same fields the test fixture sets for its rules that take
// every request.
std::unique_ptr<rule> backend_rule(int port) {
  auto r = std::make_unique<rule>();
  r->id = 1;
  r->address = "http://127.0.0.1";
  r->port = port;
  return r;
}

// Parsing and the rule are set up outside the loop, so only the path encoding and the two header
// preparations are timed.
void BM_PrepareHeaders(benchmark::State& state) {
  THeaderInfo request;
  parse_request_head(kRequest, request);
  const auto r = backend_rule(8080);
  for (auto _ : state) {
    std::string path = encode_backend_path(request.URI, request.QueryString);
    std::string block = prepare_request_header(request.RawHeaders, *r, path, "127.0.0.1");
    std::string header = prepare_response_header(kReceived, false, *r, request.Host, "127.0.0.1");
    benchmark::DoNotOptimize(block);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_PrepareHeaders);

// One loopback connection standing in for the browser's.
void connect_pair(int& server_end, int& browser_end) {
  LoopbackPair pair = loopback_pair();
  server_end = pair.accepted;
  browser_end = pair.connected;
}

void BM_ConsiderResponse(benchmark::State& state) {
  // The Arg value is the body size in bytes; the scripted backend replies with an HTTP/1.0 answer
  // whose Content-Length is exactly that size.
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body});
  AppState app;
  app.rules.push_back(backend_rule(backend.port()));
  TDXHTTPServerCore server;  // owner of the connection objects; never started
  THeaderInfo parsed;
  parse_request_head(kRequest, parsed);
  size_t answered = 0;
  for (auto _ : state) {
    int server_end = -1, browser_end = -1;
    connect_pair(server_end, browser_end);
    // The browser reads until the proxy closes, then closes too, ending the proxy's drain.
    auto browser = std::async(std::launch::async, [browser_end] {
      char buf[65536];
      size_t total = 0;
      for (ssize_t n; (n = ::read(browser_end, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
      ::close(browser_end);
      return total;
    });
    // A fresh copy each iteration, because considerresponse takes the request by non-const
    // reference and may change it.
    THeaderInfo request = parsed;
    {
      // The inner scope destroys the connection object right after the call, before the browser's
      // byte total is collected.
      TDXClientThread client(server, server_end, "127.0.0.1", 40000);
      considerresponse(app, client, request, kProxyGet);
    }
    // An answer counts only if the browser got more bytes than the body, so some header must have
    // come with it; with Arg 1024, for example, 1024 bytes alone would not count.
    answered += browser.get() > body.size() ? 1 : 0;
  }
  // One lost answer in any iteration marks the whole run as failed instead of reporting its
  // timings.
  if (answered != static_cast<size_t>(state.iterations())) state.SkipWithError("an answer was lost");
}
// Wall-clock time is used because much of each iteration is spent waiting on the backend, the
// browser thread and the sockets rather than on the benchmarking thread's CPU.
BENCHMARK(BM_ConsiderResponse)->Arg(1024)->Arg(102400)->UseRealTime();

}  // namespace
