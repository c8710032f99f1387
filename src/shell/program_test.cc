/*
 * Runs a real Program in a fresh folder whose settings ask for port 0 on the loopback address, so
 * both servers really open and tests do not fight over fixed ports. The fixture collects operator
 * messages under a mutex. The tests cover the shutdown wait and its caption order, the
 * developer-mode warning and update switch, how options reach AppState, and how start-up reacts to
 * unreadable settings and damaged rules.
 */
#include "shell/program.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "store/app_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program folder whose settings let the system pick both ports.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    char pattern[] = "/tmp/vexo-program-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "data");
    // Written with CR LF line ends, as the record writer would write them; port 0 lets the system
    // choose a free port.
    std::ofstream(dir_ / "data" / "settings.ini") << "serviceport=0\r\nadminport=0\r\nbindto=127.0.0.1\r\n";
  }
  ~ProgramTest() override { fs::remove_all(dir_); }

  ProgramOptions options() const {
    ProgramOptions o;
    o.appdir = dir_.string();
    return o;
  }
  // Collects the program's messages instead of writing them to standard error.
  void collect_messages(Program& p) {
    // The message box can be called from the start-up thread and from listener threads, so the
    // list is guarded by mu_.
    p.set_message_box([this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(title + ": " + text);
    });
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

TEST_F(ProgramTest, ShutdownWaitsForRequestsInProgressThenStopsInOrderOnce) {
  Program p(options());
  collect_messages(p);
  p.start();
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "rules"));
  // A nonzero activerequests count stands for a proxied request, so shutdown must stop at the
  // "Jobs..." stage until it drops to zero.
  p.state().activerequests.increment();  // a proxied request in progress

  std::mutex mu;
  std::vector<std::string> captions;
  auto caption = [&](const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    // Shutdown may report the same caption again while it waits, so only changes are recorded;
    // this is what makes the expected list below exact.
    if (captions.empty() || captions.back() != c) captions.push_back(c);
  };
  // shutdown() blocks until no request is in progress, so it runs on its own thread while this
  // thread watches the captions.
  std::thread stopper([&] { p.shutdown(caption); });
  auto seen = [&](const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(captions.begin(), captions.end(), c) != captions.end();
  };
  for (auto end = Clock::now() + std::chrono::seconds(10); !seen("Jobs... (1)") && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen("Jobs... (1)"));
  // The shutdown flag is already set while shutdown waits for the request.
  EXPECT_TRUE(p.state().shutdownflag.get());
  EXPECT_FALSE(seen("Suspending...")) << "stopped with a request in progress";
  // Releasing the request lets shutdown go on once its 500 ms minimum has also passed; join then
  // waits for the rest of the sequence.
  p.state().activerequests.decrement();
  stopper.join();

  EXPECT_EQ(captions, (std::vector<std::string>{"Jobs... (1)", "Jobs... (0)", "Suspending...",
                                                "Stopping...", "Ready to close!"}));
  EXPECT_TRUE(p.is_shut_down());
  int more = 0;
  p.shutdown([&](const std::string&) { ++more; });
  EXPECT_EQ(more, 0) << "the second shutdown repeated the sequence";
  // An empty list also shows that both servers opened their ports without a report.
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(ProgramTest, DeveloperModeWarnsUnlessNodevwarnAndTurnsUpdateOn) {
  struct Row {
    bool devmode, nodevwarn, warned;
  } rows[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.devmode) + std::to_string(row.nodevwarn));
    ProgramOptions o = options();
    o.devmode = row.devmode;
    o.nodevwarn = row.nodevwarn;
    Program p(o);
    // The fixture and its message list are shared by every row, so the list is emptied before each
    // new Program.
    messages_.clear();
    collect_messages(p);
    int repaints = 0;
    p.set_update_labels([&] { ++repaints; });
    p.start();
    EXPECT_EQ(messages(), row.warned ? std::vector<std::string>{"Warning: Devmode is active!"}
                                     : std::vector<std::string>{});
    EXPECT_FALSE(p.take_devmode_warning()) << "warned twice";
    // The update switch follows devmode, and update_labels() only calls the repaint function while
    // that switch is on.
    EXPECT_EQ(p.state().updateswitch.get(), row.devmode);
    EXPECT_TRUE(p.state().devmode == row.devmode);
    p.update_labels();
    EXPECT_EQ(repaints, row.devmode ? 1 : 0);
    p.shutdown();
  }
}

TEST_F(ProgramTest, OptionsReachTheSharedState) {
  ProgramOptions o = options();
  o.debuglog = true;
  o.backend_timeout_seconds = 7;
  Program p(o);
  collect_messages(p);
  p.start();
  EXPECT_TRUE(p.state().debuglog.get());
  // The option is given in seconds and stored in milliseconds: 7 becomes 7000.
  EXPECT_EQ(p.state().backend_timeout_ms, 7000);
  EXPECT_EQ(p.state().appdir, dir_.string());
  EXPECT_TRUE(p.window_title().starts_with("vexo Reverse Proxy v1.")) << p.window_title();
}

TEST_F(ProgramTest, UnreadableSettingsStopStartUp) {
  fs::remove(dir_ / "data" / "settings.ini");
  // A folder at the settings path exists but cannot be read, so start() must throw rather than
  // fall back to defaults.
  fs::create_directory(dir_ / "data" / "settings.ini");  // exists, cannot be read as a file
  Program p(options());
  collect_messages(p);
  EXPECT_THROW(p.start(), EInOutError);
}

TEST_F(ProgramTest, DamagedRulesAreReportedAndStartUpGoesOn) {
  fs::create_directories(dir_ / "data" / "rules");
  std::ofstream(dir_ / "data" / "rules" / "list", std::ios::binary)
      .write("\x01\x00\x00\x00\x05\x00\x00\x00", 8);
  // The rule file has too few fields; the expected result is one "Rules: " report and an empty
  // table, because no rule was read before the damage.
  std::ofstream(dir_ / "data" / "rules" / "5.act") << "0[SEP]2[SEP]\r\n";  // too few fields
  Program p(options());
  collect_messages(p);
  p.start();
  std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Rules: ")) << got[0];
  EXPECT_EQ(p.state().rules.size(), 0u);
}

}  // namespace
