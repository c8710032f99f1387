#pragma once

// URL coding, cookies, the redirect script page and HTML text conversions. Pure functions of
// their arguments (setcookieline also reads the clock); safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

class Krec;

// Raised by urldecode for a "%" that is not followed by two hexadecimal digits or another "%".
VEXO_ERROR_CLASS(EConvertError, Exception);

// "+" becomes a space, "%%" one "%", "%" and two hex digits the byte they name.
// Throws EConvertError on any other "%" (also one at the end of the text).
std::string urldecode(std::string_view text);

// Keeps ! $ ' ( ) * - . 0-9 @ A-Z _ a-z, turns a space into "+", writes every other byte as "%"
// and two lower-case hex digits.
std::string urlencode(std::string_view text);

// Value of cookie `name` in a Cookie header text, empty when absent. Only the first occurrence of
// name + "=" (case-sensitive) is considered; it must start the text or follow a space or ";".
// The value runs to the next space or ";". With `decode` the value is URL-decoded (may throw
// EConvertError).
std::string cookievalue(std::string_view name, std::string_view cookie_header, bool decode);

// One "Set-Cookie: ..." header line ending in CRLF. A lifetime above 0 days adds max-age and an
// expires date (UTC, "Wdy, DD-Mon-YYYY HH:MM:SS GMT"); 0 or less makes a session cookie.
// Throws Exception("COOKIESTRING EXPIRES IS EXCESSIVE") for a lifetime of 30000 days or more.
std::string setcookieline(std::string_view name, std::string_view value, std::string_view domain,
                          std::string_view path, double lifetime_days, bool secure,
                          bool http_only, bool encode);
// The same with the current time given, for tests.
std::string setcookieline(std::string_view name, std::string_view value, std::string_view domain,
                          std::string_view path, double lifetime_days, bool secure,
                          bool http_only, bool encode, std::chrono::system_clock::time_point now);

// Replaces the whole output text by the script page that sends the browser to `address`.
// The address is written unescaped: callers pass only addresses they built themselves.
void redirectpage(std::string_view address, Krec& out);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes are left alone.
std::string htmlescape(std::string_view text);
// Removes every LF, then writes every CR as "&#13;".
std::string crtoentity(std::string_view text);
// Every "&#13;" becomes CR LF.
std::string entitytocrlf(std::string_view text);
// Removes every LF, then writes every CR as "<BR>".
std::string crtobr(std::string_view text);
