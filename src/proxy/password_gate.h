#pragma once

// The password gate of a rule that carries a password. A browser proves knowledge of the password
// with the session cookie "vexoRPKS" (one cookie for all rules, path "/"); without it the browser
// gets a small password form, and after a correct entry an answer that sets the cookie and
// reloads the page. Passwords compare with ASCII letters folded.
//
// The gate keeps no state; the functions may run on any number of threads at once.

#include <optional>
#include <string>
#include <string_view>

struct THeaderInfo;

// The request's URI, plus "?" and the query string when there is one, both as decoded.
std::string gate_target(const THeaderInfo& request);

// Decides `request` for a rule whose password is `password` (not empty). Returns nothing when the
// request may be forwarded (its cookie carries the password), else the complete answer to write:
// the cookie answer when the posted form has vexoRPvalid "1" and the right mypass, otherwise the
// password page. The answering path reads the posted form, which empties request.PostData (and
// reads a spilled body file); errors of that reading (EInOutError, EConvertError) propagate.
std::optional<std::string> password_gate(std::string_view password, THeaderInfo& request);

// The body of the password form posting back to `target`.
std::string password_page(std::string_view target);
// The page that sends the browser to `target` at once.
std::string reload_page(std::string_view target);
// The whole answer that stores `password` in the cookie and reloads `target`.
std::string cookie_answer(std::string_view password, std::string_view target);
