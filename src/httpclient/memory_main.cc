// httpclient_memory: measures what one large exchange costs in memory. Mode "answer" fetches a
// 10 MB body into the answer buffer; mode "upload" posts a 10 MB file. It prints the peak
// resident size of the client process before and after the exchange (getrusage); the scripted
// backend runs in a child process so its copy of the reply is not counted.
//
//   httpclient_memory answer|upload [MB]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "httpclient/http_client.h"
#include "httpclient/test_backend.h"

namespace {

long peak_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "answer") != 0 && std::strcmp(argv[1], "upload") != 0)) {
    std::fprintf(stderr, "usage: %s answer|upload [MB]\n", argv[0]);
    return 2;
  }
  const bool answer = std::strcmp(argv[1], "answer") == 0;
  const std::size_t size = static_cast<std::size_t>(argc > 2 ? std::atoi(argv[2]) : 10) << 20;

  BackendScript script;
  script.record = false;
  std::string path;
  if (!answer) {
    script.reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    char tmpl[] = "/tmp/vexo_upload_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0)
      return 1;
    ::close(fd);
    path = tmpl;
    std::ofstream f(path, std::ios::binary);
    std::string block(1 << 20, 'u');
    for (std::size_t done = 0; done < size; done += block.size())
      f << block;
  }
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
    return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (answer) {
      script.reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      script.reply.append(size, 'a');
    }
    TestBackend backend(std::move(script));
    int port = backend.port();
    if (::write(from_child[1], &port, sizeof port) != sizeof port)
      ::_exit(1);
    char c;
    while (::read(to_child[0], &c, 1) > 0) {
    }  // the parent is done when the pipe closes
    std::printf("backend received %zu bytes\n", backend.received_count());
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  int port = 0;
  if (::read(from_child[0], &port, sizeof port) != sizeof port)
    return 1;
  BodySource source = BodySource::file(path);

  const long before = peak_kb();
  std::string body;
  {
    TIdHTTP http;
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    http.ExecuteRequest(answer ? TIdHTTPMethod::kGet : TIdHTTPMethod::kPost,
                        "http://127.0.0.1:" + std::to_string(port) + "/",
                        answer ? nullptr : &source, &body);
  }
  const long after = peak_kb();
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!path.empty())
    std::remove(path.c_str());

  std::printf("%s %zu MB: body %zu bytes\n", argv[1], size >> 20, body.size());
  std::printf("peak RSS before %ld kB, after %ld kB, exchange added %ld kB\n", before, after,
              after - before);
  return 0;
}
