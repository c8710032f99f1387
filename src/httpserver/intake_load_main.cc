// intake_load: serves every GET with a two-byte answer, for measuring the request intake under
// load. Usage: intake_load PORT [SECONDS]. Listens on 127.0.0.1:PORT, prints "ready" once it
// listens, and stops after SECONDS (default 120).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "httpserver/http_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
  TDXHTTPServerCore server;
  server.set_BindTo("127.0.0.1");
  server.set_ServerPort(std::atoi(argv[1]));
  server.set_ThreadCacheSize(1000);
  server.OnNewConnect = [&server](TDXClientThread& c) { server.ServeSession(c); };
  server.OnCommandGET([](TDXClientThread& c, THeaderInfo&, bool&) {
    c.Socket.WriteString("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  server.Start();
  if (!server.listening()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server.Stop();
  return 0;
}
