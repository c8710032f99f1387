#pragma once

// The proxy's own answers: the answer frame, the no-rule page and the problem page. Pure functions
// of their arguments; safe from any thread.

#include <string>
#include <string_view>

// A complete answer of the proxy's own: "HTTP/1.0 " + status, Content-Type text/html, a
// Content-Length counting `body`, Pragma no-cache, the blank line and `body`.
std::string answerpage(std::string_view status, std::string_view body);

// Status lines of the proxy's own answers.
inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusInternalError = "500 Internal Server Error";
inline constexpr std::string_view kStatusBadGateway = "502 Bad Gateway";
inline constexpr std::string_view kStatusGatewayTimeout = "504 Gateway Time-out";

// Body for a request that no enabled rule accepts.
extern const std::string_view kNoRulePage;

// Body for a failure that carries no error type.
extern const std::string_view kNotTrappedPage;

// Body naming a failed request: the error's type name and message, the target (backend address,
// URL or request path, whatever had been built) and, for a socket error of the backend
// connection ("EIdSocketError" in any letter case), a hint blaming that server. All three texts
// are HTML-escaped.
std::string problem_page(std::string_view type_name, std::string_view message,
                         std::string_view target);
