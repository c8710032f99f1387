#pragma once

// The shared pieces of every admin page: the two-column frame with the navigation menu, the footer,
// headings and the pieces of the two-column forms. Each appends its exact markup to a Krec. The
// markup is old-style HTML and is kept exactly as browsers of this interface have always got it,
// unclosed tags included.

#include <string>
#include <string_view>

#include "admin/admin_context.h"

class Krec;

// The submit button that closes every admin form.
inline constexpr std::string_view kSubmitButton =
    "<BR><input type=\"image\" name=\"submit\" src=-i?1 alt=\"Submit\" border=0></form>";

// "<font face=verdana,arial size=1>", the cell font of list tables.
inline constexpr std::string_view kCellFont = "<font face=verdana,arial size=1>";

// The page head and the navigation column, up to the start of the content column. With `menu`
// the links Home, Rules, Admin Security and More Options follow the title, and Logout too when
// an admin password is set and a login is active.
void page_frame(const AdminContext& ctx, std::string_view title, bool menu, Krec& out);

// The footer line with the ownership notice and the year of ctx.now; closes the frame's table.
void page_footer(const AdminContext& ctx, Krec& out);

void heading(std::string_view text, Krec& out);

// The red error block listing `errors` ("<LI>" items); nothing for "" or "---" (form not sent).
void submission_errors(std::string_view errors, Krec& out);

// Opens a form posting to `action`, writes the hidden field valid=1 and opens the form table.
void form_start(std::string_view action, Krec& out);
// Opens a form row: the label cell ("label:" when not empty, "(required)" when asked) and the
// field cell, into which the caller writes the control.
void form_label(std::string_view label, bool required, Krec& out);
void help_row(std::string_view text, Krec& out);
void spacer_row(Krec& out);
void form_end(Krec& out);

// Alternates list row shading: "ddeeee" -> "ddeedd", anything else -> "ddeeee".
void switch_row_colour(std::string& colour);

// The year of `t` (UTC), four digits.
int year_of(DateTime t);
