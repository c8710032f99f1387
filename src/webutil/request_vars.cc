/*
 * Splits a request's query string and url-encoded form body into parts at "&", and looks form
 * values up by name.
 */
#include "webutil/request_vars.h"

#include "common/text.h"
#include "platform/file_system.h"
#include "webutil/url_cookie.h"

std::vector<std::string> split_ampersand(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find('&', pos);
    if (at == std::string_view::npos) {
      // A trailing "&" yields a final empty part, so "a&" gives two parts.
      parts.emplace_back(text.substr(pos));
      return parts;
    }
    parts.emplace_back(text.substr(pos, at - pos));
    pos = at + 1;
  }
}

tGob::tGob(THeaderInfo& request)
    : created_(now_seconds()), request_(request), query_parts_(split_ampersand(request.QueryString)) {
  // Form-data bodies are not split: form_parts_ stays empty and PostData is kept.
  if (request.IsFormData) return;
  std::string body;
  if (request.UploadFileNumber >= 0) {
    if (request.UploadFilePath.empty()) {
      throw EInOutError("The request body file " + std::to_string(request.UploadFileNumber) +
                        " has no path");
    }
    std::optional<std::string> spilled = real_file_system().read_file(request.UploadFilePath);
    if (!spilled) throw EInOutError("Cannot open file \"" + request.UploadFilePath + "\": not found");
    body = std::move(*spilled);
  } else {
    body = std::move(request.PostData);
  }
  // PostData is emptied on both paths, including when the body came from the file.
  request.PostData.clear();
  form_parts_ = split_ampersand(body);
}

std::string tGob::querypart(int32_t index) const {
  if (index < 0 || index >= query_count()) return "";
  return query_parts_[static_cast<size_t>(index)];
}

std::string tGob::formvalue(std::string_view name) const {
  std::string prefix(name);
  // The "=" keeps "pass" from matching "password=...". The first match wins, and decoding happens
  // only at lookup.
  prefix.push_back('=');
  for (const std::string& part : form_parts_) {
    if (starts_with_ignoring_case(part, prefix)) return urldecode(std::string_view(part).substr(prefix.size()));
  }
  return "";
}
