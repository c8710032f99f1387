// httpclient_memory: measures what one large exchange costs in memory. Mode "answer" fetches a
// 10 MB body into the answer buffer; mode "upload" posts a 10 MB file. It prints the peak
// resident size before and after the exchange (getrusage), so the difference is the client's
// own cost; the scripted backend's reply copy is allocated before the first reading.
//
//   httpclient_memory answer|upload [MB]

#include <sys/resource.h>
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
  if (answer) {
    script.reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    script.reply.append(size, 'a');
  } else {
    script.reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    char tmpl[] = "/tmp/vexo_upload_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return 1;
    ::close(fd);
    path = tmpl;
    std::ofstream f(path, std::ios::binary);
    std::string block(1 << 20, 'u');
    for (std::size_t done = 0; done < size; done += block.size()) f << block;
  }
  TestBackend backend(std::move(script));
  BodySource source = BodySource::file(path);

  const long before = peak_kb();
  std::string body;
  {
    TIdHTTP http;
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    http.ExecuteRequest(answer ? TIdHTTPMethod::kGet : TIdHTTPMethod::kPost, backend.url("/"),
                        answer ? nullptr : &source, &body);
  }
  const long after = peak_kb();
  const std::size_t sent = backend.received_count();
  if (!path.empty()) std::remove(path.c_str());

  std::printf("%s %zu MB: body %zu bytes, backend received %zu bytes\n", argv[1], size >> 20,
              body.size(), sent);
  std::printf("peak RSS before %ld kB, after %ld kB, exchange added %ld kB\n", before, after,
              after - before);
  return 0;
}
