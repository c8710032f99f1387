/*
 * Exercises AdminDispatcher through the AdminFixture helpers, which run answer() and hand back the
 * finished AdminAnswer, and once through dispatch() over a real socket pair. Image tests first
 * write pictures with chosen modification times into a per-process temporary program folder, point
 * app.appdir at it and call load_images() before any request, since the dispatcher reads the
 * pictures only then. Lock behaviour is checked through rulelock.writers(), which must drop back
 * to zero after every answer, including failed and refused ones.
 */
#include "admin/dispatcher.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "admin/admin_test_util.h"
#include "httpserver/http_server.h"
#include "webutil/dates.h"

namespace {

namespace fs = std::filesystem;

// A program folder on disk with the admin pictures, removed afterwards.
class ImageFolder {
 public:
  ImageFolder() {
    // The process id in the folder name keeps test processes running side by side apart;
    // remove_all then clears anything an earlier aborted run left behind.
    root_ = fs::temp_directory_path() / ("vexo-admin-images-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "res" / "imagearray");
  }
  ~ImageFolder() { fs::remove_all(root_); }
  // Writes res/imagearray/<name> with `bytes` and the modification time `mtime`.
  void put(const std::string& name, const std::string& bytes, int64_t mtime) {
    const fs::path path = root_ / "res" / "imagearray" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    // Both the access and the modification time are set to `mtime`; the modification time is what
    // the If-Modified-Since tests compare against.
    struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::utimes(path.c_str(), times);
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

std::string header_value(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

constexpr int64_t kFileTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 UTC

TEST(AdminDispatcherTest, UnknownPathsAndImageNumbersGetThe404Text) {
  AdminFixture f;
  const std::string expected =
      "HTTP/1.0 404 Not Found\r\n\r\n<HTML><BODY><FONT FACE=Courier>404 Not Found...  :o(";
  // Covers a wrong-case path, an unknown path, a picture number past the two slots, a non-numeric
  // number, no number at all and a trailing slash; each method gets the same fixed bytes.
  for (const char* target : {"/Rules", "/nothing", "/-i?2", "/-i?x", "/-i", "/rules/"}) {
    for (int method : {kMethodGet, kMethodPost, kMethodHead}) {
      AdminAnswer a = f.request(method, target, "", "");
      EXPECT_EQ(a.status, 404) << target;
      EXPECT_EQ(a.head + a.body, expected) << target << " method " << method;
    }
  }
}

TEST(AdminDispatcherTest, PagesCarryNoCacheAndNoDate) {
  AdminFixture f;
  AdminAnswer a = f.get("/");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.head.starts_with("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(a.body.size()) + "\r\nPragma: no-cache\r\n\r\n"))
      << a.head;
  EXPECT_EQ(a.head.find("Date:"), std::string::npos);
  EXPECT_FALSE(a.separate_body);
}

TEST(AdminDispatcherTest, HeadAnswersTheGetHeaderWithoutBody) {
  AdminFixture f;
  f.add_rule("One");
  AdminAnswer get = f.get("/rules");
  AdminAnswer head = f.request(kMethodHead, "/rules", "", "");
  // The HEAD head is byte-for-byte the GET head, so its Content-Length counts a body that is not
  // sent.
  EXPECT_EQ(head.head, get.head);
  EXPECT_EQ(header_value(head.head, "Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST(AdminDispatcherTest, ImagesLoadInGifPngJpgOrderAndServeWithExpiry) {
  ImageFolder folder;
  // Slot 1 gets all three extensions; loading goes gif, png, jpg, so the jpg must win, while slot
  // 0 has only a gif.
  folder.put("0.gif", "GIF89a-zero", kFileTime);
  folder.put("1.gif", "gif-one", kFileTime);
  folder.put("1.png", "png-one", kFileTime);
  folder.put("1.jpg", "jpg-one", kFileTime + 60);
  AdminFixture f;
  f.app.appdir = folder.path();
  f.dispatcher.load_images();

  AdminAnswer zero = f.get("/-i?0");
  EXPECT_EQ(zero.status, 200);
  EXPECT_EQ(zero.body, "GIF89a-zero");
  EXPECT_TRUE(zero.separate_body);
  EXPECT_EQ(header_value(zero.head, "Content-Type"), "image/gif");
  EXPECT_EQ(header_value(zero.head, "Content-Length"), "11");
  EXPECT_EQ(zero.head.find("Pragma"), std::string::npos);
  const DateTime date = parsedate(header_value(zero.head, "Date"));
  const DateTime expires = parsedate(header_value(zero.head, "Expires"));
  // Expires is exactly thirty days after Date, and Date is the current time within five seconds,
  // not the file's time.
  EXPECT_EQ(expires - date, std::chrono::days(30));
  EXPECT_LE(std::chrono::abs(date - now_seconds()), std::chrono::seconds(5));
  EXPECT_TRUE(header_value(zero.head, "Date").ends_with(" GMT"));

  AdminAnswer one = f.get("/-i?1");
  EXPECT_EQ(one.body, "jpg-one");
  EXPECT_EQ(header_value(one.head, "Content-Type"), "image/jpeg");
  AdminAnswer head = f.request(kMethodHead, "/-i?1", "", "");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header_value(head.head, "Content-Length"), "7");
}

TEST(AdminDispatcherTest, ImageIfModifiedSinceLaterGives304EqualGives200) {
  ImageFolder folder;
  folder.put("1.png", "png-one", kFileTime);
  AdminFixture f;
  f.app.appdir = folder.path();
  f.dispatcher.load_images();
  // The file's own time and one second later, formatted the way a browser would send them back.
  const std::string at_file_time = internetdate(DateTime(std::chrono::seconds(kFileTime))) + " GMT";
  const std::string later = internetdate(DateTime(std::chrono::seconds(kFileTime + 1))) + " GMT";

  // Only a date strictly later than the file time gives 304; the equal date at the end of the test
  // still gets the full picture.
  AdminAnswer not_modified = f.request(kMethodGet, "/-i?1", "", "", later);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_TRUE(not_modified.head.starts_with("HTTP/1.0 304 Not Modified\r\nDate: ")) << not_modified.head;
  EXPECT_NE(header_value(not_modified.head, "Expires"), "<none>");
  EXPECT_TRUE(not_modified.head.ends_with(" GMT\r\n\r\n"));
  // A 304 carries only Date and Expires, with no Content-Type or Content-Length.
  EXPECT_EQ(not_modified.head.find("Content-"), std::string::npos);

  AdminAnswer equal = f.request(kMethodGet, "/-i?1", "", "", at_file_time);
  EXPECT_EQ(equal.status, 200);
  EXPECT_EQ(equal.body, "png-one");
  EXPECT_EQ(header_value(equal.head, "Content-Type"), "image/png");
}

TEST(AdminDispatcherTest, MissingImageIsAnEmptyGifNever304) {
  ImageFolder folder;
  AdminFixture f;
  f.app.appdir = folder.path();
  f.dispatcher.load_images();
  // An empty slot has no file time, so even a far-future If-Modified-Since gets a 200 with an
  // empty GIF.
  AdminAnswer a = f.request(kMethodGet, "/-i?0", "", "", "Sun, 06 Nov 2094 08:49:37 GMT");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(header_value(a.head, "Content-Type"), "image/gif");
  EXPECT_EQ(header_value(a.head, "Content-Length"), "0");
}

TEST(AdminDispatcherTest, HandlerErrorGives500PageWithEscapedText) {
  AdminFixture f;
  f.app.prefs.adminpass = "secret";
  // The login check reads the cookie's first nine characters as a number.
  AdminAnswer a = f.get("/rules", "RPAL=<b>\"x&y\"z");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.head.starts_with("HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n"))
      << a.head;
  EXPECT_NE(a.head.find("Pragma: no-cache\r\n"), std::string::npos);
  // Every one of < > " & in the failing value is escaped in the page, and the exception class name
  // comes first in parentheses.
  EXPECT_EQ(a.body,
            "<HTML><BODY><B>Reverse Proxy Error</B><BR><BR>(EConvertError) "
            "'&lt;b&gt;&quot;x&amp;y&quot;z' is not a valid integer value");
  // The write lock must be released even though the page threw.
  EXPECT_EQ(f.app.rulelock.writers(), 0);
}

TEST(AdminDispatcherTest, DeveloperModeAddsEscapedRequestHeaders) {
  AdminFixture f;
  f.app.devmode = true;
  // The malformed percent escape makes form decoding throw; in developer mode the error page then
  // appends the request headers inside a PRE block.
  AdminAnswer a = f.post("/options", "valid=1&useragent=%zz");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with("<HTML><BODY><B>Reverse Proxy Error</B><BR><BR>(EConvertError) "));
  EXPECT_TRUE(a.body.ends_with("</B>\r\rHost: admin\r\n</PRE>")) << a.body;
  EXPECT_NE(a.body.find("<PRE size=2><B>(EConvertError) "), std::string::npos);

  f.app.prefs.adminpass = "x";
  // A cookie that fails the login number check puts its raw text into both the error line and the
  // header dump, so both must come out escaped.
  AdminAnswer hostile = f.get("/rules", "RPAL=<script>1");
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos) << hostile.body;
  EXPECT_NE(hostile.body.find("Cookie: RPAL=&lt;script&gt;1\r\n</PRE>"), std::string::npos)
      << hostile.body;
}

TEST(AdminDispatcherTest, StoreFailureNamesTheFileAndKeepsTheChangeInMemory) {
  AdminFixture f;
  // Every store write fails, so savesettings throws after options_page has already changed the
  // prefs.
  f.fs.fail_writes = true;
  AdminAnswer a = f.post("/options", "valid=1&changeuseragent=1&useragent=Probe%2F1");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("(EInOutError) Cannot write /app/data/settings.ini"), std::string::npos)
      << a.body;
  // The new values stay in memory because options_page assigns them before calling savesettings.
  EXPECT_EQ(f.app.prefs.useragent, "Probe/1");
  EXPECT_TRUE(f.app.prefs.changeuseragent);
}

TEST(AdminDispatcherTest, NoAnswerWhileShuttingDown) {
  AdminFixture f;
  f.app.shutdownflag.set(true);
  THeaderInfo info;
  info.URI = "/";
  // No answer is built and the lock is never taken, so writers() stays at zero.
  EXPECT_FALSE(f.dispatcher.answer(info, kMethodGet).has_value());
  EXPECT_EQ(f.app.rulelock.writers(), 0);
}

TEST(AdminDispatcherTest, WaitsForProxyReadersBeforeBuilding) {
  AdminFixture f;
  // Holds a reader slot as a proxy thread would; the admin thread's answer() must block on it.
  f.app.rulelock.beginread();
  std::atomic<bool> done{false};
  std::thread admin([&] {
    THeaderInfo info;
    info.URI = "/";
    f.dispatcher.answer(info, kMethodGet);
    done = true;
  });
  // The admin request registers as a waiting writer and cannot finish while the reader is inside.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a broken lock from hanging the test; without it the loop would spin forever
  // if the writer never registers.
  while (f.app.rulelock.writers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(f.app.rulelock.writers(), 1);
  EXPECT_FALSE(done);
  f.app.rulelock.endread();
  admin.join();
  EXPECT_TRUE(done);
}

TEST(AdminDispatcherTest, DispatchWritesHeadAndBodyThenCloses) {
  ImageFolder folder;
  folder.put("0.png", "PNGDATA", kFileTime);
  AdminFixture f;
  f.app.appdir = folder.path();
  f.dispatcher.load_images();
  TDXHTTPServerCore server;
  struct Case {
    std::string target;
    int method;
  };
  for (const Case& c : {Case{"/-i?0", kMethodGet}, Case{"/-i?0", kMethodHead}, Case{"/", kMethodGet},
                        Case{"/x", kMethodGet}}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Built through answer() first, so its Date line may be a second off from the bytes dispatch()
    // writes.
    AdminAnswer expected = f.request(c.method, c.target, "", "");
    {
      // The client wraps fds[0]; dispatch() must close it, which is what ends the reader's loop.
      TDXClientThread client(server, fds[0], "127.0.0.1", 5000);
      THeaderInfo info;
      const size_t q = c.target.find('?');
      info.URI = c.target.substr(0, q);
      if (q != std::string::npos) info.QueryString = c.target.substr(q + 1);
      info.RawHeaders = "Host: admin\r\n";
      std::string received;
      std::thread reader([&] {
        // A ten-second receive timeout stops the reader from blocking forever if the socket is
        // never closed.
        struct timeval timeout = {10, 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) received.append(buffer, n);
        ::close(fds[1]);
      });
      f.dispatcher.dispatch(client, info, c.method);
      reader.join();
      EXPECT_FALSE(client.Socket.IsConnected());
      // The Date line may differ by a second between the two answers; compare around it.
      const std::string expected_bytes = expected.head + expected.body;
      // The Date value has a fixed length, so equal sizes plus the prefix and body checks confirm
      // the bytes without comparing the time itself.
      EXPECT_EQ(received.size(), expected_bytes.size()) << c.target;
      EXPECT_EQ(received.substr(0, 40), expected_bytes.substr(0, 40)) << c.target;
      EXPECT_TRUE(received.ends_with(expected.body)) << c.target;
    }
  }
}

TEST(AdminWindowTitleTest, YymmddSplitInTwo) {
  // 14 May 2003, midday UTC: the local date is the 14th in every zone within ±11 hours.
  EXPECT_EQ(make_window_title("vexo Reverse Proxy", 1052913600), "vexo Reverse Proxy v1.030.514");
}

}  // namespace
