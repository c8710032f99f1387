/*
 * Chooses the rule for a request. findmatch walks the table in order, skips disabled rules and
 * folds each rule's conditions through evaluaterule. evaluaterule takes the datum (the client
 * address, a parsed header field, or a custom header found in the raw block) and compares it
 * either simply or by regular expression. Simple comparisons lower-case byte by byte in place
 * instead of building copies.
 */
#include "proxy/rule_select.h"

#include <string>

#include "common/text.h"
#include "proxy/header_edit.h"
#include "proxy/regex.h"

namespace {

// Serves only the parsed-field codes that evaluaterule sends here by range. A code the switch does
// not name returns a shared empty string.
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

// The caller must make sure `text` holds search.size() bytes from `at`. Without casesens both
// sides go through lower_ascii; the tests show that bytes outside A-Z compare unchanged.
bool equal_at(std::string_view text, size_t at, std::string_view search, bool casesens) {
  if (casesens) return text.compare(at, search.size(), search) == 0;
  for (size_t i = 0; i < search.size(); ++i)
    if (lower_ascii(text[at + i]) != lower_ascii(search[i])) return false;
  return true;
}

// Position of the first occurrence of `search` in `text`, or npos; an empty search never occurs.
// Compares in place: selection runs for every request, so no lower-cased copies are made.
size_t first_occurrence(std::string_view text, std::string_view search, bool casesens) {
  // An empty search returns npos, so a search string reduced to nothing (such as "*") matches no
  // datum; a search longer than the text cannot fit.
  if (search.empty() || search.size() > text.size()) return std::string_view::npos;
  if (casesens) return text.find(search);
  for (size_t at = 0; at + search.size() <= text.size(); ++at)
    if (equal_at(text, at, search, false)) return at;
  return std::string_view::npos;
}

bool simple_match(const act& c, std::string_view datum) {
  const std::string_view search = c.plainstr;
  switch (c.wildcard) {
    case kWildContains:
      return first_occurrence(datum, search, c.casesens) != std::string_view::npos;
    case kWildStartsWith:
      return first_occurrence(datum, search, c.casesens) == 0;
    case kWildEndsWith: {
      // Only the first occurrence counts: "abc" in "abcabc" is found at 0, not 3, so the datum is
      // refused. Because a found occurrence fits, the subtraction cannot wrap.
      const size_t first = first_occurrence(datum, search, c.casesens);
      return first != std::string_view::npos && first == datum.size() - search.size();
    }
    default:
      // Exact comparison; any wildcard code not named above lands here, so an unknown code acts as
      // exact. An empty plainstr equals only an empty datum.
      return datum.size() == search.size() && equal_at(datum, 0, search, c.casesens);
  }
}

}  // namespace

bool evaluaterule(const act& condition, const THeaderInfo& request, std::string_view clientip) {
  // `custom` owns the looked-up value while `datum` views it.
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
      // Regular Expression mode ignores casesens; only the pattern decides case.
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
      // An AND fails the rule only when it holds while the running result is false. So with A
      // false, "A AND B" fails when B is true, but when B is false the result simply stays false
      // and later conditions still run.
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
