#pragma once

// Shared fixture of the admin tests: an AppState on an in-memory file system that can be told to
// fail its writes, a dispatcher over it, and a request builder.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "admin/dispatcher.h"
#include "httpserver/header_info.h"
#include "platform/file_system.h"
#include "store/app_state.h"

// Files in a map. `fail_writes` makes every write and removal throw EInOutError.
class MemoryFileSystem : public FileSystem {
 public:
  std::optional<std::string> read_file(const std::string& path) override;
  void write_file(const std::string& path, std::string_view data) override;
  void remove_file(const std::string& path) override;
  bool exists(const std::string& path) override;
  void create_dirs(const std::string& path) override;
  void copy_folder(const std::string& from, const std::string& to) override;

  std::map<std::string, std::string> files;
  bool fail_writes = false;
};

inline constexpr std::string_view kTestTitle = "vexo Reverse Proxy v1.261.212";

struct AdminFixture {
  AdminFixture();

  // One request through the dispatcher. `target` is the path with an optional "?query";
  // a non-empty `form` is posted as the body.
  AdminAnswer get(std::string_view target, std::string_view cookie = "");
  AdminAnswer post(std::string_view target, std::string_view form, std::string_view cookie = "");
  AdminAnswer request(int method, std::string_view target, std::string_view form,
                      std::string_view cookie, std::string_view if_modified_since = "");

  // The body of a GET, for page tests.
  std::string page(std::string_view target, std::string_view cookie = "") {
    return get(target, cookie).body;
  }
  // Text of a stored file under data/ ("settings.ini", "rules/list", ...), or "<missing>".
  std::string file(std::string_view relative) const;
  // Adds a rule the way the new-rule form does (saved), returns its id.
  int32_t add_rule(std::string_view name, std::string_view address = "http://127.0.0.1",
                   int32_t port = 81);
  // Logs in with the admin password `password` (setting it first) and returns the cookie text.
  std::string login_cookie(std::string_view password);

  MemoryFileSystem fs;
  AppState app;
  AdminDispatcher dispatcher{app, std::string(kTestTitle)};
};

// The footer as written this year.
std::string footer_now();
// The redirect script page to `address`.
std::string redirect_to(std::string_view address);

// The page frame as the pages of `f` write it now.
std::string frame_of(AdminFixture& f, std::string_view title, bool menu);
