#pragma once

// tGob: the request variables of one request: the query parts of the decoded query string and
// the posted form values of the body. Created by a request handler and destroyed before it
// returns; belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/header_info.h"
#include "webutil/dates.h"

class tGob {
 public:
  // Splits request.QueryString at every "&". Unless request.IsFormData is set, takes the body as
  // the form text (from request.UploadFilePath when UploadFileNumber >= 0, else PostData),
  // empties request.PostData and splits the text at every "&". `request` must outlive the object.
  // Throws EInOutError when the spilled body file cannot be read.
  explicit tGob(THeaderInfo& request);
  tGob(const tGob&) = delete;
  tGob& operator=(const tGob&) = delete;

  // Query part `index` exactly as in QueryString, or empty when out of range.
  std::string querypart(int32_t index) const;
  // URL-decoded rest of the first form part that starts with name + "=" (case-insensitive);
  // empty when none does. Throws EConvertError for a malformed escape in that part.
  std::string formvalue(std::string_view name) const;

  int32_t query_count() const { return static_cast<int32_t>(query_parts_.size()); }
  int32_t form_count() const { return static_cast<int32_t>(form_parts_.size()); }
  // UTC time at which the object was created.
  DateTime created() const { return created_; }
  THeaderInfo& request() const { return request_; }

 private:
  const DateTime created_;
  THeaderInfo& request_;
  std::vector<std::string> query_parts_;
  std::vector<std::string> form_parts_;
};

// Splits at every "&": empty text gives no parts, adjacent separators an empty part.
std::vector<std::string> split_ampersand(std::string_view text);
