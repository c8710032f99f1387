#pragma once

// "/act": creates a rule's activation condition (step one picks the header field and creates it at
// once) and edits one (field, custom name, mode, search string, operator, case). Saves before it
// answers and sends the browser back to the rule editor. Runs inside the rule table's write hold.

#include "admin/admin_context.h"

class Krec;
class tGob;
struct THeaderInfo;

// Asks for a login like the other protected pages. Throws the store's errors when a file cannot be
// written (the in-memory change stays).
void condition_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out);
