/*
 * Test doubles for the admin pages. `MemoryFileSystem` keeps files in a map and can be told to
 * fail every write. `AdminFixture` builds a `THeaderInfo` from a target, form and cookie and runs
 * it through the real dispatcher. The free helpers render the frame, footer and redirect with the
 * same writers the pages use, so tests can build golden pages from them.
 */
#include "admin/admin_test_util.h"

#include "webutil/dates.h"
#include "webutil/krec.h"
#include "webutil/url_cookie.h"
#include "admin/page_frame.h"

std::optional<std::string> MemoryFileSystem::read_file(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

void MemoryFileSystem::write_file(const std::string& path, std::string_view data) {
  // The throw comes before the map is touched, so the stored file keeps its previous text. Tests
  // rely on this to check that a failed save leaves the old files in place.
  if (fail_writes) throw EInOutError("Cannot write " + path + ": disk full");
  files[path] = std::string(data);
}

void MemoryFileSystem::remove_file(const std::string& path) {
  if (fail_writes) throw EInOutError("Cannot remove " + path + ": disk full");
  files.erase(path);
}

bool MemoryFileSystem::exists(const std::string& path) { return files.count(path) > 0; }

void MemoryFileSystem::create_dirs(const std::string&) {}

// Copies every file under `from + "/"` to the same relative path under `to`. For example, "/a/x"
// becomes "/b/x", while "/ab/x" is not matched. The copies are collected first so the loop never
// visits its own inserts. `insert` does not overwrite a path that already exists at the
// destination.
void MemoryFileSystem::copy_folder(const std::string& from, const std::string& to) {
  std::map<std::string, std::string> copies;
  for (const auto& [path, data] : files)
    if (path.starts_with(from + "/")) copies[to + path.substr(from.size())] = data;
  files.insert(copies.begin(), copies.end());
}

AdminFixture::AdminFixture() {
  // Files written by the store therefore land under "/app/data/...", which is where `file()`
  // looks.
  app.appdir = "/app";
  app.fs = &fs;
}

AdminAnswer AdminFixture::get(std::string_view target, std::string_view cookie) {
  return request(kMethodGet, target, "", cookie);
}

AdminAnswer AdminFixture::post(std::string_view target, std::string_view form,
                               std::string_view cookie) {
  return request(kMethodPost, target, form, cookie);
}

// Splits `target` at the first '?': "/act?edit&1&4" gives URI "/act" and QueryString "edit&1&4". A
// Cookie line is added to the raw headers only when a cookie is given.
AdminAnswer AdminFixture::request(int method, std::string_view target, std::string_view form,
                                  std::string_view cookie, std::string_view if_modified_since) {
  THeaderInfo info;
  const size_t question = target.find('?');
  info.URI = std::string(target.substr(0, question));
  if (question != std::string_view::npos) info.QueryString = std::string(target.substr(question + 1));
  info.PostData = std::string(form);
  info.Cookie = std::string(cookie);
  info.IfModifiedSince = std::string(if_modified_since);
  info.RawHeaders = "Host: admin\r\n";
  if (!cookie.empty()) info.RawHeaders += "Cookie: " + std::string(cookie) + "\r\n";
  info.MethodNum = static_cast<uint8_t>(method);
  std::optional<AdminAnswer> answer = dispatcher.answer(info, method);
  // An empty answer (the process is shutting down) becomes status 0 with head "<no answer>", so
  // tests can compare it like any other answer.
  if (!answer) return AdminAnswer{0, "<no answer>", "", false};
  return *answer;
}

std::string AdminFixture::file(std::string_view relative) const {
  auto it = fs.files.find("/app/data/" + std::string(relative));
  return it == fs.files.end() ? "<missing>" : it->second;
}

int32_t AdminFixture::add_rule(std::string_view name, std::string_view address, int32_t port) {
  // The id is computed as the rule counter plus one, before the post. The post's answer is not
  // checked.
  const int32_t id = app.prefs.rulecounter + 1;
  post("/rules?new", "valid=1&rulename=" + urlencode(name) + "&address=" + urlencode(address) +
                         "&port=" + std::to_string(port));
  return id;
}

std::string AdminFixture::login_cookie(std::string_view password) {
  app.prefs.adminpass = std::string(password);
  AdminAnswer answer = post("/login", "valid=1&pass=" + urlencode(password));
  // Takes "RPAL=" and the nine characters after it from the login answer's head, for example
  // "RPAL=123456789".
  const size_t at = answer.head.find("RPAL=");
  if (at == std::string::npos) return "<no cookie>";
  return answer.head.substr(at, 5 + 9);
}

std::string footer_now() {
  Krec out;
  AppState app;
  AdminSession session;
  std::string title(kTestTitle);
  // A fresh AppState and session are used, so only the current time feeds the footer.
  AdminContext ctx{app, session, title, now_seconds(), {}};
  page_footer(ctx, out);
  return out.take();
}

std::string redirect_to(std::string_view address) {
  Krec out;
  redirectpage(address, out);
  return out.take();
}

std::string frame_of(AdminFixture& f, std::string_view title, bool menu) {
  Krec out;
  std::string window_title(kTestTitle);
  // Uses the fixture's own app and the dispatcher's session, so the frame matches what that
  // fixture's pages write now.
  AdminContext ctx{f.app, f.dispatcher.session(), window_title, now_seconds(), {}};
  page_frame(ctx, title, menu, out);
  return out.take();
}
