// The proxy in front of a real web server: nginx from the distribution's package, serving files,
// redirects and errors. What the browser gets through the proxy must be what it would get from
// nginx itself, with redirects pointing back at the proxy's host name.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "httpclient/test_backend.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Fixed install path; the test checks it with access(X_OK) before starting.
const char kNginx[] = "/usr/sbin/nginx";

// nginx serving <dir>/www on a free port of 127.0.0.1, stopped (SIGQUIT, then SIGKILL) and reaped
// by the destructor.
class Nginx {
 public:
  // The port is chosen first because the config embeds it in listen and in the /old redirect.
  // "daemon off" keeps the forked pid as the nginx master, so it can be signalled and reaped. The
  // config points the pid file, error log and temp paths into dir.
  explicit Nginx(const fs::path& dir) : port_(free_loopback_port()) {
    fs::create_directories(dir / "ngx");
    // This stream truncates any old config. The later ones open with std::ios::app, and each
    // temporary stream closes at the end of its statement, so the pieces land in order.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "nginx.err").string() << " error;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
        << "  types { text/html html; }\n  keepalive_timeout 0;\n  log_not_found off;\n";
    // One temp-path directive per module, each under dir/ngx/<name>.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      std::ofstream(dir / "nginx.conf", std::ios::app)
          << "  " << t << "_temp_path " << (dir / "ngx" / t).string() << ";\n";
    }
    // /old answers with an absolute URL to the backend's own address and port, used to check the
    // proxy's Location rewriting.
    std::ofstream(dir / "nginx.conf", std::ios::app)
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    root " << (dir / "www").string() << ";\n"
        << "    location = /old { return 302 http://127.0.0.1:" << port_ << "/new-place; }\n"
        << "  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      // Clears the inherited signal mask so SIGQUIT in the destructor is delivered.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::string prefix = dir.string() + "/", conf = (dir / "nginx.conf").string(),
                  err = (dir / "nginx.err").string();
      // -p sets the prefix (with a trailing slash), -e sets the error log used before the config
      // is read, and -c names the config. The strings built above stay valid until exec.
      execl(kNginx, kNginx, "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Nginx() {
    // A pid of -1 means the fork failed or wait_ready already reaped a dead nginx.
    if (pid_ <= 0) return;
    // SIGQUIT asks nginx to stop gracefully; polling runs 500 times at 10 ms, then SIGKILL and a
    // blocking reap.
    kill(pid_, SIGQUIT);
    for (int i = 0; i < 500; ++i) {  // up to 5 s, then force
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Tries to connect every 10 ms, up to 1000 tries. If nginx has exited, it is reaped and pid_ is
  // cleared so the destructor does not signal it.
  bool wait_ready() {
    for (int i = 0; i < 1000; ++i) {  // up to 10 s
      int fd = connect_to(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Local copy of the writer, because the one in harness.cc sits in an anonymous namespace there.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(NginxBackendTest, PagesRedirectsAndErrorsAsABrowserGetsThem) {
  ASSERT_FALSE(proxy_binary().empty()) << "no vexoproxy executable";
  ASSERT_EQ(access(kNginx, X_OK), 0) << "nginx is not installed (Debian package nginx-light)";
  AppDir dir;
  const std::string index = "<html><body>Hello from nginx</body></html>\n";
  const std::string docs = "<html><body>Docs</body></html>\n";
  // 100 KiB covering every byte value, NUL included, to check that binary bodies pass through the
  // proxy unchanged.
  std::string big(102400, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + 5) % 256);
  write_file(dir.path() / "www" / "index.html", index);
  write_file(dir.path() / "www" / "docs" / "index.html", docs);
  write_file(dir.path() / "www" / "big.bin", big);

  // Nginx starts first so that its port is known when the rule is written.
  Nginx nginx(dir.path());
  ASSERT_TRUE(nginx.wait_ready()) << dir.read("nginx.err");

  dir.write_settings();
  Rule rule;
  // The default Rule address with no conditions, so every request goes to nginx.
  rule.port = nginx.port();
  dir.write_rules({rule});
  ProxyProcess proxy(dir);
  ASSERT_TRUE(proxy.wait_listening(dir.service_port())) << proxy.log();

  // A browser-like HTTP/1.1 keep-alive request with a front host name that the proxy must echo in
  // redirects. Http_exchange reads until close, so each exchange needs the proxy to close the
  // connection.
  auto browse = [&](const std::string& method, const std::string& target) {
    return http_exchange(dir.service_port(),
                         method + " " + target + " HTTP/1.1\r\nHost: front.example:8000\r\n"
                         "User-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
  };

  HttpReply page = browse("GET", "/index.html");
  EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  EXPECT_EQ(page.header("Content-Length"), std::to_string(index.size()));
  EXPECT_EQ(page.header("Connection"), "close");
  EXPECT_EQ(page.body, index);

  HttpReply file = browse("GET", "/big.bin");
  EXPECT_EQ(file.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(file.body == big) << file.body.size() << " bytes";

  // HEAD returns the full Content-Length with an empty body.
  HttpReply head = browse("HEAD", "/index.html");
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(index.size()));
  EXPECT_EQ(head.body, "");

  // nginx's own redirect of a folder, and a configured one to an absolute backend URL: both
  // come back pointing at the host name the browser used.
  HttpReply folder = browse("GET", "/docs");
  // Nginx answers /docs with a redirect to /docs/ on its own host; the proxy must rewrite it to
  // the browser's Host.
  EXPECT_EQ(folder.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(folder.header("Location"), "http://front.example:8000/docs/");
  HttpReply followed = browse("GET", "/docs/");
  EXPECT_EQ(followed.body, docs);

  HttpReply moved = browse("GET", "/old");
  EXPECT_EQ(moved.status_line, "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(moved.header("Location"), "http://front.example:8000/new-place");

  HttpReply missing = browse("GET", "/missing.html");
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);
  // The 404 page body comes from nginx, and its length must match what arrives.
  EXPECT_EQ(missing.header("Content-Length"), std::to_string(missing.body.size()));

  proxy.signal(SIGTERM);
  // Wait_exit returns nothing on timeout, which does not compare equal to 0, so a hang fails here.
  EXPECT_EQ(proxy.wait_exit(seconds(20)), 0) << proxy.log();
  // An empty error log means nginx logged nothing at level error during the test.
  EXPECT_EQ(dir.read("nginx.err"), "");
}

}  // namespace
}  // namespace e2e
