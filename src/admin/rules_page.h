#pragma once

// "/rules": the rules list (enable, disable, move, delete) and the rule editor with the order and
// deletion of a rule's conditions, and the new-rule form. Every change is saved before the page is
// built further. Runs inside the rule table's write hold.

#include "admin/admin_context.h"

class Krec;
class tGob;
struct THeaderInfo;

// Throws the store's errors when a file cannot be written (the in-memory change stays), and
// EConvertError for a malformed login cookie or form escape.
void rules_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out);

// Name shown for a condition's field code; "Custom Field" for 0 and codes outside 1 to 13.
const char* hfield_name(int32_t code);

// A query part fit to stand inside an unquoted link: ids pass unchanged, anything else is
// URL-encoded so it cannot end the attribute.
std::string link_part(std::string_view part);
