#pragma once

// Rule selection: which rule of the table serves a request. Reads the table and the request and
// changes neither; the caller holds the rule lock for reading for as long as it uses the result.
// Safe to run on many threads at once over the same table.

#include <string_view>

#include "httpserver/header_info.h"
#include "store/rule_model.h"

// The first enabled rule, in table order, whose conditions accept the request, or nullptr.
// A rule without conditions accepts every request. Otherwise its conditions are evaluated in
// order with a running result that starts false: a NOT condition's outcome is inverted; an AND
// condition in second or later place that holds while the running result is false fails the rule
// at once (later conditions are not evaluated); any other condition's outcome replaces the running
// result. The rule is chosen when the running result is true after its last condition.
// ERegexError from a condition's expression passes through.
const rule* findmatch(const ruletable& rules, const THeaderInfo& request, std::string_view clientip);

// Whether `condition` matches its datum of the request, before any NOT inversion. The datum is
// chosen by hfield (custom fields are looked up in RawHeaders with fieldvalue; kFieldClientIp
// takes `clientip`); a missing field is "". Simple mode compares plainstr by wildcard (exact,
// contains, starts with, or ends with meaning the first occurrence ends the datum), lower-casing
// both sides unless casesens; an empty plainstr occurs nowhere. Regular Expression mode searches
// the unchanged datum. Any other mode is false. Throws ERegexError.
bool evaluaterule(const act& condition, const THeaderInfo& request, std::string_view clientip);
