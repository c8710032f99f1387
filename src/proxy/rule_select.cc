#include "proxy/rule_select.h"

#include <string>

#include "proxy/header_edit.h"
#include "proxy/regex.h"

namespace {

const std::string& datum_field(const act& c, const THeaderInfo& r) {
  switch (c.hfield) {
    case kFieldUri: return r.URI;
    case kFieldHost: return r.Host;
    case kFieldAccept: return r.Accept;
    case kFieldAcceptCharset: return r.AcceptCharset;
    case kFieldAcceptEncoding: return r.AcceptEncoding;
    case kFieldAcceptLanguage: return r.AcceptLanguage;
    case kFieldFrom: return r.From;
    case kFieldReferer: return r.Referer;
    case kFieldUserAgent: return r.UserAgent;
    case kFieldVia: return r.Via;
    case kFieldCookie: return r.Cookie;
    case kFieldQueryString: return r.QueryString;
  }
  static const std::string kNone;
  return kNone;
}

bool simple_match(const act& c, std::string_view datum) {
  std::string lowered_datum, lowered_search;
  std::string_view text = datum;
  std::string_view search = c.plainstr;
  if (!c.casesens) {
    lowered_datum = lower_ascii(datum);
    lowered_search = lower_ascii(search);
    text = lowered_datum;
    search = lowered_search;
  }
  const size_t first = search.empty() ? std::string_view::npos : text.find(search);
  switch (c.wildcard) {
    case kWildContains:
      return first != std::string_view::npos;
    case kWildStartsWith:
      return first == 0;
    case kWildEndsWith:
      return first != std::string_view::npos && first == text.size() - search.size();
    default:
      return text == search;
  }
}

}  // namespace

bool evaluaterule(const act& condition, const THeaderInfo& request, std::string_view clientip) {
  std::string custom;
  std::string_view datum;
  if (condition.hfield == kFieldClientIp) {
    datum = clientip;
  } else if (condition.hfield >= kFieldUri && condition.hfield <= kFieldQueryString) {
    datum = datum_field(condition, request);
  } else {
    custom = fieldvalue(condition.custhead, request.RawHeaders);
    datum = custom;
  }
  switch (condition.mode) {
    case kModeSimple:
      return simple_match(condition, datum);
    case kModeRegex:
      return regex_find(condition.regex, datum);
    default:
      return false;
  }
}

const rule* findmatch(const ruletable& rules, const THeaderInfo& request,
                      std::string_view clientip) {
  for (const auto& r : rules) {
    if (!r->enabled) continue;
    if (r->conditions.empty()) return r.get();
    bool result = false;
    bool failed = false;
    for (size_t j = 0; j < r->conditions.size(); ++j) {
      const act& c = *r->conditions[j];
      bool outcome = evaluaterule(c, request, clientip);
      if (c.boolop == kBoolNot) outcome = !outcome;
      if (c.boolop == kBoolAnd && j >= 1 && outcome && !result) {
        failed = true;
        break;
      }
      result = outcome;
    }
    if (!failed && result) return r.get();
  }
  return nullptr;
}
