// The client against a real nginx on loopback: static files of several sizes, HEAD, a 404, a
// redirect, and POST bodies that nginx passes on to the scripted backend, which records them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "httpclient/http_client.h"
#include "httpclient/test_backend.h"

namespace {

namespace fs = std::filesystem;

const char* const kNginx = "/usr/sbin/nginx";


bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

// One nginx master process in a temporary prefix, serving `html/` and passing /post to `upstream`.
class Nginx {
 public:
  Nginx(int upstream_port) : dir_(make_dir()), port_(free_loopback_port()) {
    fs::create_directories(dir_ / "html" / "dir");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream conf(dir_ / "nginx.conf");
    conf << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
         << "error_log " << (dir_ / "error.log").string() << ";\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "fcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
         << "  client_max_body_size 20m;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << (dir_ / "html").string() << ";\n"
         << "    location = /moved { return 302 /target; }\n"
         << "    location = /post { proxy_pass http://127.0.0.1:" << upstream_port << "/got; }\n"
         << "  }\n"
         << "}\n";
  }

  bool start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string d = dir_.string();
      const std::string g = "daemon off; pid " + d + "/nginx.pid;";
      const std::string c = d + "/nginx.conf";
      ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", c.c_str(), "-g", g.c_str(), nullptr);
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_))
        return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for readiness
    }
    return false;
  }

  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / "html" / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string error_log() const {
    std::ifstream f(dir_ / "error.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  static fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vexo_nginx_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    return tmpl;
  }

  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0)
      GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<Nginx>(upstream_.port());
    for (std::size_t size : kSizes)
      nginx_->put("f" + std::to_string(size), random_bytes(size, size));
    ASSERT_TRUE(nginx_->start()) << nginx_->error_log();
  }

  static TIdHTTP& setup(TIdHTTP& http) {
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    http.ReadTimeout = 10000;
    http.Request().Host = "localhost";
    return http;
  }

  static constexpr std::size_t kSizes[] = {0, 1, 65537, 3 << 20};
  TestBackend upstream_{BackendScript{"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nstored"}};
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(NginxTest, GetAndHeadOfSeveralSizes) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string path = "/f" + std::to_string(size);
    TIdHTTP get;
    std::string body;
    setup(get).ExecuteRequest(TIdHTTPMethod::kGet, nginx_->url(path), nullptr, &body);
    EXPECT_EQ(get.Response().StatusCode, 200);
    EXPECT_TRUE(body == random_bytes(size, static_cast<unsigned>(size))) << body.size() << " bytes";

    TIdHTTP head;
    std::string none;
    setup(head).ExecuteRequest(TIdHTTPMethod::kHead, nginx_->url(path), nullptr, &none);
    EXPECT_EQ(none, "");
    EXPECT_EQ(head.Response().ContentLength, static_cast<int64_t>(size));
  }
}

TEST_F(NginxTest, PostBodiesArriveWhole) {
  std::size_t index = 0;
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string sent = random_bytes(size, static_cast<unsigned>(size) + 1);
    BodySource source = BodySource::memory(sent);
    TIdHTTP http;
    setup(http).Request().ContentType = "application/octet-stream";
    std::string body;
    http.ExecuteRequest(TIdHTTPMethod::kPost, nginx_->url("/post"), &source, &body);
    EXPECT_EQ(body, "stored");
    std::string got = upstream_.received(index++);
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "POST /got HTTP/1.0");
    EXPECT_TRUE(got.substr(end + 4) == sent) << got.size() - end - 4 << " bytes arrived";
  }
}

TEST_F(NginxTest, NotFoundAndRedirectAreProtocolErrors) {
  struct Row {
    std::string path;
    int code;
    std::string location;
  };
  for (const Row& r :
       {Row{"/missing", 404, ""}, Row{"/moved", 302, "/target"}, Row{"/dir", 301, "/dir/"}}) {
    SCOPED_TRACE(r.path);
    TIdHTTP http;
    std::string body;
    try {
      setup(http).ExecuteRequest(TIdHTTPMethod::kGet, nginx_->url(r.path), nullptr, &body);
      ADD_FAILURE() << "returned normally";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ErrorCode(), r.code);
      EXPECT_EQ(std::string(e.what()), http.Response().StatusLine);
      EXPECT_NE(e.ErrorBody().find("<title>" + std::to_string(r.code)), std::string::npos)
          << e.ErrorBody();
    }
    EXPECT_EQ(body, "");
    if (!r.location.empty()) {
      // nginx makes relative locations absolute with the Host it was sent.
      EXPECT_TRUE(http.Response().Location.ends_with(r.location)) << http.Response().Location;
    }
  }
}

}  // namespace
