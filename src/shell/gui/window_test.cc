/*
 * Tests x_display_reachable and window_wanted against real listening sockets rather than a real X
 * server. FakeDisplay binds the first free abstract unix name or loopback TCP port in its own
 * number range, and ScopedEnv sets DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM for one case and
 * restores them when it goes out of scope.
 */
#include "shell/gui/window.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Records whether the variable existed and its old value before changing it; a null `value`
  // unsets it.
  void set(const char* name, const char* value) {
    saved_.push_back({name, std::getenv(name) ? std::string(std::getenv(name)) : "", std::getenv(name) != nullptr});
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    // Restores in reverse order, so if a name was set twice, its earliest saved value is the one
    // left in place.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1); else unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

// A listening socket posing as X display number `number()`: abstract unix socket (numbers from
// 3100) or TCP (from 3500, so the two never share a number).
class FakeDisplay {
 public:
  explicit FakeDisplay(bool tcp) {
    // Unix numbers run 3100 to 3499 and TCP 3500 to 3899; a failed bind (number taken) moves on,
    // and if none is free fd_ stays -1, so ok() is false.
    for (number_ = tcp ? 3500 : 3100; number_ < (tcp ? 3900 : 3500); ++number_) {
      if (tcp) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port follows the rule tcp_reachable uses: number 3500 listens on 9500.
        a.sin_port = htons(static_cast<uint16_t>(6000 + number_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      } else {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = "/tmp/.X11-unix/X" + std::to_string(number_);
        // The leading NUL from the zeroed struct makes this the abstract name that unix_reachable
        // tries first.
        std::memcpy(a.sun_path + 1, path.data(), path.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0) break;
      }
      close(fd_);
      fd_ = -1;
    }
    // Listening lets the probe's connect complete in the kernel without any accept; each probe
    // closes at once, so a small backlog is enough.
    if (fd_ >= 0) listen(fd_, 4);
  }
  ~FakeDisplay() {
    if (fd_ >= 0) close(fd_);
  }
  int number() const { return number_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int number_ = 0;
};

TEST(WindowWanted, DisplayReachable) {
  FakeDisplay local(false), remote(true);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(remote.ok());
  const std::string n = std::to_string(local.number());
  const std::string t = std::to_string(remote.number());
  struct Case {
    std::string display;
    bool want;
  } cases[] = {
      {":" + n, true},          {":" + n + ".0", true},    {"unix:" + n, true},
      {"127.0.0.1:" + t, true}, {"localhost:" + t + ".0", true},
      {":" + t, false},  // nothing local behind the TCP fake's number
      {"127.0.0.1:" + n, false}, {"", false}, {"nocolon", false}, {":", false}, {":x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(x_display_reachable(c.display), c.want) << c.display;
}

TEST(WindowWanted, EnvironmentAndHeadless) {
  FakeDisplay local(false);
  ASSERT_TRUE(local.ok());
  const std::string live = ":" + std::to_string(local.number());
  // "-devmode" is an ordinary argument, so plain_argv goes through the argument loop without
  // matching "--headless".
  char prog[] = "vexoproxy", headless[] = "--headless", other[] = "-devmode";
  char* plain_argv[] = {prog, other};
  char* headless_argv[] = {prog, other, headless};
  struct Case {
    const char *display, *wayland, *qpa;
    bool want_plain;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {live.c_str(), nullptr, nullptr, true},
      {":3999", nullptr, nullptr, false},  // stale display: headless
      {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, "offscreen", true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    env.set("QT_QPA_PLATFORM", c.qpa);
    // The argc values 2 and 3 match the lengths of the two arrays.
    EXPECT_EQ(window_wanted(2, plain_argv), c.want_plain) << (c.display ? c.display : "-");
    // "--headless" wins in every case, even with a live display or Wayland set.
    EXPECT_FALSE(window_wanted(3, headless_argv));
  }
}

}  // namespace
