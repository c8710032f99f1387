/*
 * Tests the debug log. It checks the exact text of a record and of a timestamp, and that the first
 * append creates the file while later ones append. It also checks that records from concurrent
 * writers never interleave, and that a failed open throws EInOutError without keeping the path's
 * lock. Each file test works in its own temporary folder, which is removed afterwards.
 */
#include "proxy/debug_log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/header_info.h"
#include "platform/file_system.h"

namespace {

namespace fs = std::filesystem;

class ScopedTempDir {
 public:
  ScopedTempDir() {
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder; the
    // returned pointer is copied into path_.
    std::string tmpl = (fs::temp_directory_path() / "vexo-debuglog-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScopedTempDir() {
    std::error_code ec;
    // The error_code overload keeps cleanup in the destructor from throwing.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

THeaderInfo sample_request() {
  THeaderInfo r;
  r.Method = "GET";
  r.Protocol = "HTTP/1.1";
  r.URI = "/a b";
  r.QueryString = "q=1";
  r.RawHeaders = "Host: proxy:8000\r\nConnection: close\r\n";
  return r;
}

TEST(DebugLogTest, RecordLayout) {
  std::tm t{};
  t.tm_hour = 8;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_mday = 6;
  t.tm_mon = 10;
  t.tm_year = 94;
  // The received header carries the backend's Location and the client header the rewritten one, so
  // the record shows both forms.
  DebugExchange x{"127.0.0.1", "/a%20b?q=1", "Host: proxy:8080\r\n",
                  "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1:8080/x\r\n",
                  "HTTP/1.1 302 Found\r\nlocation: http://proxy:8000/x\r\n"};
  // Each header block is followed by one extra CR LF, because the blocks already end with their
  // own.
  EXPECT_EQ(debug_record(sample_request(), x, t),
            "-REQUEST-\r\n"
            "08:05:09 6 Nov 94\r\n"
            "Method: GET\r\n"
            "Protocol: HTTP/1.1\r\n"
            "URI       (fm client): /a b\r\n"
            "Query     (fm client): q=1\r\n"
            "URI+Query (to server): /a%20b?q=1\r\n"
            "Client IP: 127.0.0.1\r\n"
            "\r\n"
            "Header from Client: \r\n"
            "Host: proxy:8000\r\nConnection: close\r\n\r\n"
            "Header sent to Server: \r\n"
            "Host: proxy:8080\r\n\r\n"
            "Header received from Server: \r\n"
            "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1:8080/x\r\n\r\n"
            "Header sent to Client: \r\n"
            "HTTP/1.1 302 Found\r\nlocation: http://proxy:8000/x\r\n\r\n"
            "\r\n");
  // Year 100 checks that the two-digit year wraps to 00, and month 0 checks January.
  t.tm_year = 100;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(debug_timestamp(t), "23:05:09 31 Jan 00");
}

TEST(DebugLogTest, FirstRecordCreatesFileLaterOnesAppend) {
  ScopedTempDir dir;
  const std::string path = debug_log_path(dir.path());
  ASSERT_FALSE(fs::exists(path));
  append_debug_record(dir.path(), "one\r\n");
  append_debug_record(dir.path(), "two\r\n");
  EXPECT_EQ(read_all(path), "one\r\ntwo\r\n");
}

TEST(DebugLogTest, ConcurrentRecordsAreNeverInterleaved) {
  ScopedTempDir dir;
  std::vector<std::future<void>> writers;
  for (int w = 0; w < 4; ++w)
    writers.push_back(std::async(std::launch::async, [&, w] {
      // Large records take several write() calls, which is where interleaving would show.
      const std::string record = std::string(200000, static_cast<char>('a' + w)) + "\r\n";
      // Five appends per writer make the threads contend for the lock repeatedly.
      for (int i = 0; i < 5; ++i) append_debug_record(dir.path(), record);
    }));
  for (auto& f : writers) f.get();
  const std::string log = read_all(debug_log_path(dir.path()));
  // There are 4 writers times 5 records, each 200000 letters plus CR LF, so 200002 bytes per
  // record.
  ASSERT_EQ(log.size(), 4u * 5u * 200002u);
  // Each record must start at a multiple of 200002 and hold one letter throughout; any
  // interleaving shows as a differing character before its end.
  for (size_t at = 0; at < log.size(); at += 200002) {
    const char c = log[at];
    EXPECT_EQ(log.find_first_not_of(c, at), at + 200000) << "record at " << at;
  }
}

TEST(DebugLogTest, UnwritableFileRaisesAndReleasesLock) {
  ScopedTempDir dir;
  // A folder where the file should be fails for root too, unlike a read-only file.
  fs::create_directory(debug_log_path(dir.path()));
  // Opening a folder for writing fails, which drives the throw path.
  EXPECT_THROW(append_debug_record(dir.path(), "x"), EInOutError);
  fs::remove(debug_log_path(dir.path()));
  append_debug_record(dir.path(), "x");  // would hang if the lock had been kept
  EXPECT_EQ(read_all(debug_log_path(dir.path())), "x");
}

}  // namespace
