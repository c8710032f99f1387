#pragma once

// Text operations on an HTTP header block: one string of "Name: value" lines, each ended by CR LF.
// Pure functions of their arguments; safe on any thread. Errors of the matcher (ERegexError, see
// proxy/regex.h) pass through applymods unchanged.
//
// Finding a field: the lower-cased name followed by ":" is searched anywhere in the lower-cased
// block, not only at line starts (so "agent" finds "User-Agent:" and "host" finds the tail of
// "X-Forwarded-Host:"); failing that, the name followed by " :". The field's line runs from the
// found place to the next CR LF (or the end of the block); its value is the text after the line's
// first ":", trimmed of spaces and control bytes at both ends.
//
// Removing a field removes the whole line it was found on, CR LF included (also a last line
// without CR LF), so a name found inside a longer name or a value never leaves a fragment glued
// to the next line.

#include <string>
#include <string_view>

#include "store/rule_model.h"

// The value of field `name`, or "" when absent.
std::string fieldvalue(std::string_view name, std::string_view block);

// As fieldvalue, and removes the field's line from `block`.
std::string takefield(std::string_view name, std::string& block);

// `block` without the line of field `name`; unchanged when absent.
std::string deletefield(std::string_view block, std::string_view name);

// `block` with its Host field pointed at the rule's backend port: the browser's host name (its
// port dropped) plus ":" and r.port unless that is 80. The new "Host: " line replaces the old
// field where it stood (from the found place on, as the name was found). A block without a host
// field comes back unchanged; no Host line is added.
std::string sethost(std::string_view block, const rule& r);

// Applies `mods` in order, each to the result of the one before, and returns the edited block.
//  - A mod whose field is exactly "uri" works on `path` when `path` is not empty: replace and
//    replacesubs rewrite it, the others do nothing. With an empty path it is an ordinary field.
//  - add appends its field text with every "[clientip]" replaced by `clientip`, plus CR LF.
//  - delete removes the field. subs, replace and replacesubs remove the field and append
//    "<field>: <new value>" CR LF at the end of the block: replace and replacesubs replace every
//    match in the old value by the replacement (literal, or as a template); subs keeps only the
//    first match of its expression in the old value (empty when nothing matches), e.g.
//    "subs cookie sid=[^;]*" keeps just the sid cookie.
//  - A mod addressed to an absent field does nothing.
// Throws ERegexError from the matcher.
std::string applymods(const ModList& mods, std::string_view block, std::string& path,
                      std::string_view clientip);

// `block` with its Location field moved to the end as "location: <value>" CR LF; when the value
// holds "http://" (any case) its scheme and host part are replaced by `base`: the text after the
// first "//", then after the first "/" of that (all of it when there is none), goes after base
// and "/". Unchanged when there is no Location field.
std::string rewritelocation(std::string_view block, std::string_view base);
