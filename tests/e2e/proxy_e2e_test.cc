// The proxy as a user runs it: vexoproxy started on a program folder written here, browsers
// played by raw sockets, backends scripted (TestBackend) so that the bytes they receive can be
// compared exactly.

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "httpclient/test_backend.h"

namespace e2e {
namespace {

// The exact body served when no enabled rule matches; tests compare its bytes and derive its
// length as sizeof - 1 to exclude the NUL.
const char kNoRulePage[] =
    "<HTML><BODY><table width=400 border=0><tr><td><font face=verdana,arial size=1><B>Request does "
    "not match any reverse proxy rules.</B><BLOCKQUOTE>The administrator must setup at least one "
    "\"catch all\" rule that points to a web server. More specific rules can then be given greater "
    "priority to point to locations other than a default page/site.</BLOCKQUOTE></table>";

// A complete HTTP/1.0 answer with the 2-byte body "ok", used both as a backend script and by
// GateBackend.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// Builds raw request bytes. The body follows the blank line as given; callers must add any
// Content-Length themselves.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body = "",
                    const std::string& version = "HTTP/1.0") {
  std::string r = method + " " + target + " " + version + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  return r + "\r\n" + body;
}

// Same numbering as Condition::boolop.
enum { kOr = 0, kAnd = 1, kNot = 2 };

// The defaults give an OR condition in simple, case-insensitive mode with no custom header.
Condition cond(int hfield, std::string searchstr, int boolop = kOr, bool casesens = false,
               int mode = 0, std::string custhead = "") {
  Condition c;
  c.hfield = hfield;
  c.mode = mode;
  c.searchstr = std::move(searchstr);
  c.boolop = boolop;
  c.casesens = casesens;
  c.custhead = std::move(custhead);
  return c;
}

// Replies with `reply`, then holds the connection open until the backend is destroyed.
BackendScript stalling(std::string reply) {
  // After sending reply, the backend keeps the connection open and sends nothing more.
  BackendScript script;
  script.reply = std::move(reply);
  script.after = BackendScript::After::kStall;
  return script;
}

// Default address and no conditions, so the rule catches every request unless conditions are
// added.
Rule to_backend(int id, const TestBackend& backend) {
  Rule r;
  r.id = id;
  r.port = backend.port();
  return r;
}

// Members are destroyed in reverse order, so proxy_ (a still-running child is killed) goes before
// dir_ removes the folder.
class ProxyTest : public ::testing::Test {
 protected:
  // Writes the settings and rules, starts vexoproxy and waits until its service port accepts.
  void start(const std::vector<Rule>& rules, const std::vector<std::string>& args = {},
             const std::vector<std::string>& settings = {}) {
    // A failing ASSERT here returns only from start(); the calling test body goes on running.
    ASSERT_FALSE(proxy_binary().empty())
        << "no vexoproxy executable: build it (cmake --build build) or set VEXO_PROXY_BIN";
    dir_.write_settings(settings);
    // With no rules nothing is written under data/rules; the proxy creates that folder itself, as
    // the first test checks.
    if (!rules.empty()) dir_.write_rules(rules);
    proxy_ = std::make_unique<ProxyProcess>(dir_, args);
    ASSERT_TRUE(proxy_->wait_listening(port())) << proxy_->log();
  }

  // Every test ends with an orderly stop: SIGTERM, exit status 0, temporary folders gone.
  void TearDown() override {
    // Nothing to check when the test never started the proxy or it has already exited.
    if (!proxy_ || !proxy_->running()) return;
    proxy_->signal(SIGTERM);
    std::optional<int> status = proxy_->wait_exit(seconds(20));
    // A fatal assertion here guards the *status dereference below.
    ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM\n" << proxy_->log();
    EXPECT_EQ(*status, 0) << proxy_->log();
    EXPECT_FALSE(dir_.exists("tempup"));
    EXPECT_FALSE(dir_.exists("tempdown"));
  }

  int port() const { return dir_.service_port(); }
  HttpReply send(const std::string& bytes, milliseconds deadline = seconds(20),
                 const std::string& source_ip = "") {
    return http_exchange(port(), bytes, deadline, source_ip);
  }
  HttpReply get(const std::string& target, std::vector<std::string> headers = {}) {
    // Host goes first, ahead of the caller's headers.
    headers.insert(headers.begin(), "Host: 127.0.0.1:" + std::to_string(port()));
    return send(request("GET", target, headers));
  }

  AppDir dir_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ProxyTest, StartsOnAnEmptyFolderAndAnswersWithTheNoRulePage) {
  start({});
  for (const char* name : {"tempup", "tempdown", "data/rules"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "tempup"));

  HttpReply r = get("/anything");
  EXPECT_EQ(r.raw, "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(sizeof kNoRulePage - 1) + "\r\nPragma: no-cache\r\n\r\n" +
                       kNoRulePage);

  // The admin port answers too (an unknown path gets the fixed 404 text).
  HttpReply admin = http_exchange(dir_.admin_port(), get_request("/no-such-page", dir_.admin_port()));
  // The admin 404 has no Content-Length or Content-Type; its end is marked only by the connection
  // closing.
  EXPECT_EQ(admin.raw, "HTTP/1.0 404 Not Found\r\n\r\n<HTML><BODY><FONT FACE=Courier>404 Not Found...  :o(");
}

TEST_F(ProxyTest, PortInUseIsReportedAndTheOtherServerKeepsWorking) {
  // Settings are written here rather than in start(), because the blocker needs the admin port
  // before the proxy starts.
  dir_.write_settings();
  // Hold the admin port so that the program cannot listen there.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(dir_.admin_port()));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  // Start() would call write_settings again and pick new ports, so the process is created
  // directly.
  proxy_ = std::make_unique<ProxyProcess>(dir_);
  ASSERT_TRUE(proxy_->wait_listening(port())) << proxy_->log();
  EXPECT_EQ(get("/x").status_line, "HTTP/1.0 404 Not Found");
  EXPECT_NE(proxy_->log().find("Listener on port " + std::to_string(dir_.admin_port()) +
                               ": Address already in use"),
            std::string::npos)
      << proxy_->log();
  // Releases the port only after the log check; TearDown still stops the proxy.
  close(blocker);
}

TEST(CommandLineE2eTest, BadArgumentsExitWithStatus2) {
  ASSERT_FALSE(proxy_binary().empty());
  AppDir dir;
  dir.write_settings();
  // Extra arguments follow the harness's own "--appdir <dir>", so the last case passes a second
  // --appdir naming a folder that does not exist.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--backend-timeout", "0"},
                                        {"--appdir", "/nonexistent/vexo"}}) {
    ProxyProcess p(dir, args);
    // Exit status 2 is expected for each case. A proxy still running after 10 s fails the check
    // and is then killed by ~ProxyProcess.
    EXPECT_EQ(p.wait_exit(seconds(10)), 2) << args.front() << "\n" << p.log();
  }
}

// One rule table exercising every kind of condition and operator; each rule marks its answers
// with an x-rule line, so the reply names the rule that was chosen.
TEST_F(ProxyTest, RoutesByEachConditionKindAndOperator) {
  // One backend serves every rule; the X-Rule response line names which rule was chosen.
  TestBackend backend(BackendScript{kOk});
  auto rule = [&](int id, std::vector<Condition> conditions, bool enabled = true) {
    Rule r = to_backend(id, backend);
    r.conditions = std::move(conditions);
    r.enabled = enabled;
    r.responsemod = {"add X-Rule: " + std::to_string(id)};
    return r;
  };
  start({
      rule(9, {}, /*enabled=*/false),  // a disabled catch-all is skipped
      rule(1, {cond(1, "/exact", kOr, /*casesens=*/true)}),
      rule(2, {cond(1, "/pre*")}),
      rule(3, {cond(12, "*needle*")}),
      rule(4, {cond(2, "*.example.test")}),
      rule(5, {cond(0, "^blue-[0-9]+$", kOr, false, /*mode=*/1, "X-Team")}),
      rule(6, {cond(1, "/and*"), cond(11, "*vip=1*", kAnd)}),
      rule(7, {cond(1, "/or-a"), cond(1, "/or-b", kOr)}),
      rule(8, {cond(13, "127.0.0.2")}),
      rule(10, {cond(9, "*robot*", kNot)}),
  });

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string source_ip;
    std::string rule;  // expected x-rule value; empty: the no-rule page
  } cases[] = {
      {"/exact", {}, "", "1"},
      {"/EXACT", {}, "", ""},  // case-sensitive exact match
      {"/prefix/page", {}, "", "2"},
      {"/q?a=haystack-needle-b", {}, "", "3"},
      {"/q?a=hay", {}, "", ""},
      {"/h", {"Host: WWW.Example.TEST"}, "", "4"},
      {"/h", {"Host: example.test.org"}, "", ""},
      {"/c", {"X-Team: blue-42"}, "", "5"},
      {"/c", {"X-Team: BLUE-42"}, "", ""},  // regular expressions ignore casesens
      {"/and/1", {"Cookie: a=b; vip=1"}, "", "6"},
      {"/and/1", {"Cookie: a=b"}, "", ""},
      {"/or-b", {}, "", "7"},
      {"/or-a", {}, "", ""},  // OR replaces the running result: the last condition decides
      {"/ip", {}, "127.0.0.2", "8"},
      {"/not", {"User-Agent: Mozilla/5.0"}, "", "10"},
  };
  int forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.headers.empty() ? "" : " " + c.headers[0]) + " " + c.source_ip);
    std::vector<std::string> headers = c.headers;
    // A case that sets Host must not get a second Host line.
    bool has_host = !headers.empty() && headers[0].starts_with("Host:");
    if (!has_host) headers.insert(headers.begin(), "Host: 127.0.0.1:" + std::to_string(port()));
    headers.push_back("User-Agent: robot");  // only rule 10's NOT lets other agents through
    // Only rule 10's case drops the robot agent. Every other case, including those expected to
    // fall through, carries it and so can never match the NOT rule.
    if (c.rule == "10") headers.pop_back();
    HttpReply r = send(request("GET", c.target, headers), seconds(20), c.source_ip);
    if (c.rule.empty()) {
      EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
      EXPECT_EQ(r.body, kNoRulePage);
    } else {
      ++forwarded;
      EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
      EXPECT_EQ(r.header("x-rule"), c.rule);
      EXPECT_EQ(r.body, "ok");
    }
  }
  // Each forwarded request uses one backend connection.
  EXPECT_EQ(backend.connections(), static_cast<size_t>(forwarded));
}

TEST_F(ProxyTest, BackendReceivesTheEditedRequestAndBrowserTheEditedAnswer) {
  TestBackend backend(BackendScript{
      "HTTP/1.1 200 OK\r\nServer: scripted\r\nX-Secret: s3\r\nContent-Length: 5\r\n\r\nhello"});
  Rule r = to_backend(1, backend);
  // The expected request below shows "TestAgent" becoming "BestAgent": "Test" is the search text
  // and the following line " Best" supplies the replacement. [clientip] expands to the client
  // address.
  r.requestmod = {"add X-Client: [clientip]", "delete X-Drop", "replace User-Agent Test", " Best"};
  r.responsemod = {"delete X-Secret", "add X-Served-By: vexo"};
  start({r});

  // The target mixes %20 and '+', and the client speaks HTTP/1.1.
  HttpReply reply = send(request("GET", "/echo/a%20b+c?q=x%20y",
                                 {"Host: front.example:8000", "User-Agent: TestAgent/1.0",
                                  "Accept: text/html", "Accept-Language: en",
                                  "Connection: keep-alive",
                                  "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT",
                                  "Cookie: a=1; b=2", "X-Drop: yes", "X-Keep: kept"},
                                 "", "HTTP/1.1"));
  // Relayed as received with the response modifications applied; the only line added says that
  // the connection closes after this answer, which an HTTP/1.1 client would otherwise not expect.
  EXPECT_EQ(reply.raw,
            "HTTP/1.1 200 OK\r\nServer: scripted\r\nContent-Length: 5\r\nConnection: close\r\n"
            "x-served-by: vexo\r\n\r\nhello");
  const std::string bport = std::to_string(backend.port());
  // The backend gets HTTP/1.0 with '+' in the path sent as %20 and the query unchanged. The Host
  // name is kept but its port becomes the backend's. X-Drop and If-Modified-Since are gone, the
  // added line is lowercased, and the edited User-Agent moves to the end.
  EXPECT_EQ(backend.received(0),
            "GET /echo/a%20b%20c?q=x%20y HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Cookie: a=1; b=2\r\n"
            "X-Keep: kept\r\n"
            "x-client: 127.0.0.1\r\n"
            "Host: front.example:" + bport + "\r\n"
            "Accept: text/html\r\n"
            "Accept-Language: en\r\n"
            "User-Agent: BestAgent/1.0\r\n"
            "\r\n");
}

TEST_F(ProxyTest, RedirectsKeepTheProxysHostName) {
  // The backend redirects to its own address and port; the proxy must replace them with the
  // browser's Host.
  TestBackend backend(BackendScript{"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/login?next=%2F"
                                    "\r\nContent-Length: 3\r\n\r\nabc"});
  Rule keep = to_backend(1, backend);
  keep.changelocation = false;
  keep.conditions = {cond(1, "/keep*")};
  // Rule 1 matches only /keep* and leaves Location alone; rule 2 catches everything else.
  start({keep, to_backend(2, backend)});

  HttpReply rewritten = send(request("GET", "/go", {"Host: front.example:8000"}));
  // The rewritten Location is lowercased and moved after the other header lines.
  EXPECT_EQ(rewritten.raw,
            "HTTP/1.0 302 Found\r\nContent-Length: 3\r\n"
            "location: http://front.example:8000/login?next=%2F\r\n\r\nabc");

  HttpReply kept = send(request("GET", "/keep", {"Host: front.example:8000"}));
  EXPECT_EQ(kept.raw, "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/login?next=%2F"
                      "\r\nContent-Length: 3\r\n\r\nabc");
}

// The gate shows a form until a POST carries vexoRPvalid=1 and the right password, compared
// case-insensitively. It then sets a cookie holding the configured password and reloads the same
// target. A cookie in any case lets the request through unchanged.
TEST_F(ProxyTest, PasswordGateFromFormToCookieToPass) {
  TestBackend backend(BackendScript{kOk});
  Rule r = to_backend(1, backend);
  r.password = "Sesame";
  start({r});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port());
  auto post = [&](const std::string& form) {
    return send(request("POST", "/door?x=1",
                        {host, "Content-Type: application/x-www-form-urlencoded",
                         "Content-Length: " + std::to_string(form.size())},
                        form));
  };

  const std::string form_page =
      "<HTML><BODY><FONT FACE=Verdana,Arial SIZE=1><BR><BR><BR><BR><BLOCKQUOTE>Password required:"
      "<form action=\"/door?x=1\" method=\"post\"><input type=\"hidden\" name=\"vexoRPvalid\" "
      "value=\"1\"><input type=\"password\" name=\"mypass\" size=20><BR><BR><INPUT TYPE=\"submit\" "
      "NAME=\"Submit\" VALUE=\"Submit\"></FORM></BLOCKQUOTE>";
  HttpReply asked = get("/door?x=1");
  EXPECT_EQ(asked.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(asked.body, form_page);
  EXPECT_EQ(post("vexoRPvalid=1&mypass=wrong").body, form_page);
  // The right password without the hidden field is still refused.
  EXPECT_EQ(post("mypass=sesame").body, form_page);  // without vexoRPvalid=1

  HttpReply accepted = post("vexoRPvalid=1&mypass=SESAME");
  const std::string reload =
      "<html><head><title>Loading...</title><meta http-equiv=\"refresh\" content=\"0; "
      "url=/door?x=1\"></head><body><table border=0 width=100% height=100%><tr><td><center>"
      "<font face=verdana,arial size=1><a href=/door?x=1>Loading...</a></td></tr></table></body>"
      "</html>";
  EXPECT_EQ(accepted.raw, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(reload.size()) +
                              "\r\nPragma: no-cache\r\nSet-Cookie: vexoRPKS=Sesame; version=1; "
                              "path=/;\r\n\r\n" + reload);
  // No request in the gate exchange reached the backend.
  EXPECT_EQ(backend.connections(), 0u) << "a request that carried the form was forwarded";

  HttpReply passed = get("/door?x=1", {"Cookie: theme=dark; vexoRPKS=sESAME"});
  EXPECT_EQ(passed.body, "ok");
  ASSERT_EQ(backend.connections(), 1u);
  // The gate cookie is forwarded with the rest of the Cookie header, unchanged.
  EXPECT_NE(backend.received(0).find("\r\nCookie: theme=dark; vexoRPKS=sESAME\r\n"),
            std::string::npos);
}

TEST_F(ProxyTest, DebugLogRecordsEachForwardedExchange) {
  TestBackend backend(BackendScript{"HTTP/1.0 200 OK\r\nLocation: http://10.0.0.1/in\r\n"
                                    "Content-Length: 2\r\n\r\nok"});
  Rule r = to_backend(1, backend);
  r.conditions = {cond(1, "/log*")};
  start({r}, {"--debuglog"});

  EXPECT_EQ(get("/other").status_line, "HTTP/1.0 404 Not Found");
  // Only forwarded exchanges are logged, so the no-rule request must not create the file.
  EXPECT_FALSE(dir_.exists("debuglog.txt")) << "the no-rule page was logged";

  const std::string sport = std::to_string(port());
  const std::string bport = std::to_string(backend.port());
  ASSERT_EQ(get("/logme?a=b", {"X-Log: 1"}).body, "ok");
  ASSERT_EQ(get("/log2", {"X-Log: 2"}).body, "ok");
  std::string log = dir_.read("debuglog.txt");
  // The time line varies; check its form, then compare the rest exactly.
  std::regex time_line("-REQUEST-\r\n([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{1,2} [A-Z][a-z]{2} [0-9]{2})\r\n");
  std::string masked = std::regex_replace(log, time_line, "-REQUEST-\r\nTIME\r\n");
  auto record = [&](const std::string& uri, const std::string& query, const std::string& sent,
                    const std::string& xlog) {
    return "-REQUEST-\r\nTIME\r\nMethod: GET\r\nProtocol: HTTP/1.0\r\n"
           "URI       (fm client): " + uri + "\r\n"
           "Query     (fm client): " + query + "\r\n"
           "URI+Query (to server): " + sent + "\r\n"
           "Client IP: 127.0.0.1\r\n\r\n"
           "Header from Client: \r\nHost: 127.0.0.1:" + sport + "\r\nX-Log: " + xlog + "\r\n\r\n"
           "Header sent to Server: \r\nHost: 127.0.0.1:" + bport + "\r\nX-Log: " + xlog + "\r\n\r\n"
           "Header received from Server: \r\nHTTP/1.0 200 OK\r\nLocation: http://10.0.0.1/in\r\n"
           "Content-Length: 2\r\n\r\n"
           "Header sent to Client: \r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n"
           "location: http://127.0.0.1:" + sport + "/in\r\n\r\n\r\n";
  };
  EXPECT_EQ(masked, record("/logme", "a=b", "/logme?a=b", "1") + record("/log2", "", "/log2", "2"));
}

TEST_F(ProxyTest, FailuresGetTheProblemPageWithAGatewayStatus) {
  // This backend never answers. Together with --backend-timeout 1 it must produce a 504, while the
  // refused port must produce a 502.
  TestBackend hanging(stalling(""));
  Rule refused;  // nothing listens on its port
  refused.id = 1;
  refused.port = free_loopback_port();
  refused.conditions = {cond(1, "/refused")};
  Rule slow = to_backend(2, hanging);
  slow.conditions = {cond(1, "/slow")};
  start({refused, slow}, {"--backend-timeout", "1"});

  // The failing URL is rebuilt exactly as the problem page prints it.
  const std::string target = "http://127.0.0.1:" + std::to_string(refused.port) + "/refused";
  HttpReply r = get("/refused");
  EXPECT_EQ(r.status_line, "HTTP/1.0 502 Bad Gateway");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("<U>vexo Reverse Proxy Reports a Problem</U>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(">EIdSocketError</td>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Request failed for: " + target + "<BR><BR>This is typically a problem "
                        "with the server responsible for \"" + target +
                        "\", or it's connection to the reverse proxy.</td></tr><table>"),
            std::string::npos)
      << r.body;

  HttpReply t = get("/slow");
  EXPECT_EQ(t.status_line, "HTTP/1.0 504 Gateway Time-out") << t.raw;
  EXPECT_NE(t.body.find("Request failed for: http://127.0.0.1:" + std::to_string(hanging.port()) +
                        "/slow"),
            std::string::npos)
      << t.body;
}

TEST_F(ProxyTest, SigtermWaitsForTheRequestInFlightThenExitsCleanly) {
  // The backend sends a header and part of a body without a length, then holds the connection:
  // the proxied request stays in progress until the backend goes away.
  auto backend = std::make_unique<TestBackend>(stalling("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nslow body"));
  Rule r = to_backend(1, *backend);
  r.conditions = {cond(1, "/slow")};
  start({r});

  int in_flight = connect_to(port());
  ASSERT_GE(in_flight, 0);
  ASSERT_TRUE(send_all(in_flight, get_request("/slow", port())));
  // The backend has sent its partial reply, so the proxied exchange is now in progress.
  ASSERT_TRUE(backend->wait_replied(0, seconds(10)));
  ASSERT_EQ(backend->connections(), 1u);

  proxy_->signal(SIGTERM);
  // Once the shutdown flag is up, new requests are dropped without an answer.
  bool dropped = false;
  // Probes until one gets no answer at all. Until the proxy notices the signal, /probe matches no
  // rule and gets the 404 page.
  for (auto end = std::chrono::steady_clock::now() + seconds(10);
       !dropped && std::chrono::steady_clock::now() < end;) {
    HttpReply probe = get("/probe");
    dropped = !probe.answered;
    if (!dropped) {
      EXPECT_EQ(probe.status_line, "HTTP/1.0 404 Not Found");
    }
  }
  ASSERT_TRUE(dropped) << proxy_->log();
  // Dropping new requests must not end a job that is still running.
  EXPECT_TRUE(proxy_->running()) << "exited with a request in progress";

  // Destroying the backend closes its connection; with no Content-Length, the close ends the body,
  // so the proxy can finish relaying and then exit.
  backend.reset();  // the backend closes: the body is complete
  HttpReply answer = parse_reply(read_all(in_flight, seconds(20)));
  close(in_flight);
  EXPECT_EQ(answer.raw, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nslow body");
  std::optional<int> status = proxy_->wait_exit(seconds(20));
  ASSERT_TRUE(status.has_value()) << proxy_->log();
  EXPECT_EQ(*status, 0);
  // The proxy's log must mention one job still in progress during shutdown.
  EXPECT_NE(proxy_->log().find("Jobs... (1)"), std::string::npos) << proxy_->log();
  EXPECT_FALSE(dir_.exists("tempup"));
  EXPECT_FALSE(dir_.exists("tempdown"));
}

TEST_F(ProxyTest, TenMegabytePostReachesTheBackendWhole) {
  TestBackend backend(BackendScript{kOk});
  start({to_backend(1, backend)});
  std::string body(10485760, '\0');
  // The byte pattern changes from one 4096-byte block to the next, so a dropped, repeated or
  // reordered block changes what is compared.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4096) % 251);

  HttpReply r = send(request("POST", "/upload",
                             {"Host: 127.0.0.1", "Content-Type: application/octet-stream",
                              "Content-Length: " + std::to_string(body.size())},
                             body),
                     seconds(60));
  EXPECT_EQ(r.body, "ok") << r.raw.substr(0, 2000);
  // Waits up to 30 s for the backend to finish receiving.
  std::string got = backend.received(0, seconds(30));
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.substr(0, end).find("\r\nContent-Length: 10485760"), std::string::npos)
      << got.substr(0, end);
  // The bytes after the backend's header must equal the sent body exactly, with none missing or
  // extra.
  EXPECT_TRUE(got.compare(end + 4, std::string::npos, body) == 0)
      << "backend got " << got.size() - end - 4 << " body bytes";
  // Whatever the proxy stored under tempup for the body must be gone after the exchange.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "tempup")) << "spilled body left behind";
}

// A backend that answers nobody until `expected` requests are in at the same time (or its
// deadline passes): the proxy must hold that many exchanges open at once to get any answer.
class GateBackend {
 public:
  GateBackend(int expected, milliseconds deadline)
      : expected_(expected), until_(std::chrono::steady_clock::now() + deadline) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    // A backlog of 4096 leaves room for 1000 pending connects.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 4096);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Accept fails once the destructor shuts down the listening socket, which ends this
        // thread.
        if (fd < 0) return;  // the listening socket was shut down
        std::lock_guard<std::mutex> lock(mu_);
        // One thread per connection; the list is guarded because the destructor reads it.
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~GateBackend() {
    // Stop accepting first so that workers_ no longer grows. Then move until_ to now and wake
    // every waiter, then join.
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      until_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  int port() const { return port_; }
  int most_at_once() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  // Reads only up to the end of the request head, then counts itself as waiting. The peak is kept
  // in most_, and every waiter is released once the peak reaches expected_ or until_ passes.
  void serve(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The 1000th waiter raises most_ to 1000, and notify_all wakes the other 999 to see the
      // predicate hold. Later arrivals pass at once because most_ never falls.
      most_ = std::max(most_, ++waiting_);
      changed_.notify_all();
      // Wait_until takes until_ by reference, so the destructor's new value ends the wait after
      // its notify.
      changed_.wait_until(lock, until_, [this] { return most_ >= expected_; });
      --waiting_;
    }
    send_all(fd, kOk);
    close(fd);
  }

  const int expected_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point until_;  // guarded by mu_
  int waiting_ = 0;                              // guarded by mu_
  int most_ = 0;                                 // guarded by mu_
  std::vector<std::thread> workers_;             // guarded by mu_
  std::thread acceptor_;
};

TEST_F(ProxyTest, ServesAThousandConnectionsAtOnce) {
  // All connections are opened and their requests sent before any reply is read, and the backend
  // answers none until it holds all 1000 at once.
  constexpr int kConnections = 1000;
  GateBackend backend(kConnections, seconds(60));
  Rule r;
  r.port = backend.port();
  start({r});

  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(send_all(fd, get_request("/c" + std::to_string(i), port())));
    fds.push_back(fd);
  }
  int ok = 0;
  std::string first_failure;
  for (int fd : fds) {
    HttpReply reply = parse_reply(read_all(fd, seconds(90)));
    // The proxy must relay the backend's HTTP/1.0 answer byte for byte.
    bool good = reply.raw == kOk;
    ok += good ? 1 : 0;
    if (!good && first_failure.empty()) first_failure = "[" + reply.raw + "]";
    close(fd);
  }
  // Proves that the proxy held all 1000 backend exchanges open at the same time.
  EXPECT_EQ(backend.most_at_once(), kConnections);
  EXPECT_EQ(ok, kConnections) << "first failure: " << first_failure;
}

}  // namespace
}  // namespace e2e
