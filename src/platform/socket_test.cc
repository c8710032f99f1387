#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/socket_error.h"

namespace {

// A connected loopback TCP pair: `server` wrapped in a TDXSock, `client` a plain blocking fd.
struct Pair {
  std::unique_ptr<TDXSock> server;
  int client = -1;

  Pair() {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(lfd, 1), 0);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // every client read has a deadline
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    server = std::make_unique<TDXSock>(fd, "127.0.0.1", 0);
  }
  ~Pair() {
    if (client >= 0) close(client);
  }

  void client_send(const std::string& data) {
    ASSERT_EQ(send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  // Everything the client receives until the server side closes; stops at an error.
  std::string client_read_all(int* error = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (error) *error = n < 0 ? errno : 0;
      return out;
    }
  }
};

TEST(TDXSockTest, ReadReportsDataTimeoutAndPeerClose) {
  Pair p;
  p.server->set_timeout_ms(100);
  char buf[16];

  EXPECT_EQ(p.server->Read(buf, sizeof buf), -1);
  EXPECT_EQ(p.server->LastError(), socket_error::kTimedOut);
  EXPECT_TRUE(p.server->Dropped());
  EXPECT_TRUE(p.server->IsConnected());  // a time-out leaves the connection usable

  p.client_send("hello");
  ASSERT_EQ(p.server->Read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_FALSE(p.server->Dropped());

  shutdown(p.client, SHUT_WR);
  EXPECT_EQ(p.server->Read(buf, sizeof buf), 0);
  EXPECT_TRUE(p.server->Dropped());
  EXPECT_FALSE(p.server->IsConnected());
  // The client only half-closed: an answer still reaches it.
  EXPECT_EQ(p.server->WriteString("bye"), 3);
  p.server->Close();
  EXPECT_EQ(p.server->handle(), -1);
  EXPECT_EQ(p.client_read_all(), "bye");
}

TEST(TDXSockTest, ReadToStreamCollectsFullBlocks) {
  Pair p;
  p.server->set_block_size(4);
  p.client_send("abcdefghij");  // two full blocks and a short one
  std::string stream = "x";
  // Wait for all ten bytes to be there, so the blocks arrive as the test means them to.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p.server->BytesWaiting() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(p.server->ReadToStream(stream, 1000));
  EXPECT_EQ(stream, "xabcdefghij");
  EXPECT_FALSE(p.server->ReadToStream(stream, 50));  // nothing more came
  EXPECT_EQ(stream, "xabcdefghij");
}

TEST(TDXSockTest, WriteStreamSendsEverythingFromThePosition) {
  Pair p;
  p.server->set_block_size(7);
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::istringstream in("SKIP" + payload);
  in.seekg(4);
  std::thread writer([&] {
    EXPECT_TRUE(p.server->WriteStream(in));
    p.server->Close();
  });
  std::string got = p.client_read_all();
  shutdown(p.client, SHUT_WR);  // lets the server's close finish at once
  writer.join();
  EXPECT_EQ(got, payload);
}

// Closing must not destroy an answer in flight, even when the client sent bytes the server never
// read (a plain close would then reset the connection and discard what the client had not read).
TEST(TDXSockTest, CloseDeliversTheAnswerDespiteUnreadInput) {
  Pair p;
  p.client_send(std::string(100000, 'j'));  // never read by the server
  std::string answer(60000, 'A');
  ASSERT_EQ(p.server->WriteString(answer), static_cast<int>(answer.size()));
  std::thread closer([&] { p.server->Close(); });
  closer.join();  // the client reads only after the server has closed
  int error = -1;
  EXPECT_EQ(p.client_read_all(&error), answer);
  EXPECT_EQ(error, 0);
}

TEST(TDXSockTest, WriteToAResetPeerFails) {
  Pair p;
  linger lg{1, 0};
  setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(p.client);  // abortive: the server side gets a reset
  p.client = -1;
  std::string big(1 << 20, 'x');
  int sent = p.server->WriteString(big);
  sent += p.server->WriteString(big);
  EXPECT_LT(sent, 2 << 20);
  EXPECT_NE(p.server->LastError(), 0);
  EXPECT_FALSE(p.server->IsConnected());
}

}  // namespace
