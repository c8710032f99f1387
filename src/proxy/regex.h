#pragma once

// The regular-expression matcher behind "Regular Expression" conditions and the subs, replace and
// replacesubs header modifications. Expressions are PCRE2 syntax with these fixed semantics:
// case-sensitive, "." also matches line breaks, greedy quantifiers, "^" and "$" only at the very
// start and end of the input (never before a final newline), bytes not UTF-8.
//
// A Regex (store/rule_model.h) is compiled here at its first use and then shared read-only by all
// threads; each call keeps its own match state, so every function here may run concurrently on
// the same Regex. Matching runs under match, depth and heap limits, so a pathological pattern on
// hostile input ends in ERegexError instead of holding a core.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/rule_model.h"

// A pattern that does not compile (message: the pattern, PCRE2's reason and the offset), or a
// match that failed or ran past its limits.
VEXO_ERROR_CLASS(ERegexError, Exception);

// True when `re` matches anywhere in `input` (not anchored unless the pattern anchors).
// Throws ERegexError.
bool regex_find(const Regex& re, std::string_view input);

// The text of the first match in `input`, or nullopt when there is none. Throws ERegexError.
std::optional<std::string> regex_first_match(const Regex& re, std::string_view input);

// Replaces every non-overlapping match, left to right, by `replacement`: literally, or when
// `as_template` is set, as a template expanded per match (see expand_template). Text outside the
// matches is kept; an input without a match comes back unchanged.
// After an empty match the next search starts at the same place but may not match empty there, so
// x* over "abxd" gives one replacement before a, before b, for x, before d and at the end
// ("-a-b--d-" with replacement "-"). Throws ERegexError.
std::string regex_replace_all(const Regex& re, std::string_view input,
                              std::string_view replacement, bool as_template);

// Expands a replacement template for one match. `groups[n]` is group n's [begin, end) in
// `subject`, or npos/npos when the group did not take part; groups[0] is the whole match.
//   $& $0 ${&} ${0}   the whole match
//   $n ${n}           group n (all the decimal digits that follow); 15 and above, or a group
//                     that is absent or did not take part, give the empty string
//   \c                the byte c literally (a trailing lone backslash stays itself)
//   any other $       literal, e.g. "$x", "${x}", "${1" and a final "$"
std::string expand_template(std::string_view tmpl, std::string_view subject,
                            const size_t* groups, int group_count);
