#pragma once

// The proxy request pipeline: one request of the service port, from the parsed request to the
// closed connection. considerresponse chooses the rule, applies its password gate, turns the
// request into an HTTP/1.0 request to the rule's backend, relays the backend's answer (edited only
// by the Location rewrite and the rule's response modifications), writes the debug log when it is
// switched on, and cleans up. Nothing is cached or reused between requests.
//
// Thread safety: any number of calls run at once, each on its own connection thread. A call
// holds state.rulelock for reading from before rule selection until its answer has been written
// and the connection closed; counters and switches are the thread-safe objects of AppState.

#include <cstdint>
#include <string>
#include <string_view>

struct AppState;
struct THeaderInfo;
struct rule;
class TDXClientThread;

// Method codes of the pipeline and the backend client (not those of THeaderInfo::MethodNum).
inline constexpr uint8_t kProxyHead = 0;
inline constexpr uint8_t kProxyGet = 1;
inline constexpr uint8_t kProxyPost = 2;

// Handles one proxied request and writes the complete answer on client.Socket, then closes it.
// Does nothing at all while state.shutdownflag is set. Never throws: failures become the problem
// page ("502 Bad Gateway", "504 Gateway Time-out" for a backend time-out), a request no enabled
// rule accepts gets the no-rule page ("404 Not Found"). A body the server spilled to a file
// (request.UploadFileNumber >= 0) is forwarded from request.UploadFilePath.
void considerresponse(AppState& state, TDXClientThread& client, THeaderInfo& request,
                      uint8_t method);

// considerresponse, then the HEAD, GET or POST counter + 1 (also when the call did nothing
// because of shutdown). What the service port's handlers run.
void serve_proxied(AppState& state, TDXClientThread& client, THeaderInfo& request,
                   uint8_t method);

// The request path as sent to the backend: every byte below 32 or above 127 and each of
// space # % * + < > becomes "%XX" (upper-case hex); "?" and "/" stay. A non-empty query follows
// after "?" as decoded, except that spaces and control bytes are written as "%XX" (so a decoded
// CR LF cannot end the request line).
std::string encode_backend_path(std::string_view uri, std::string_view query);

// The backend address of `r`: its address, plus ":" and the port unless that is 80.
std::string backend_target(const rule& r);

// The request header block for the backend: `raw_headers` with the Host field pointed at the
// rule's port, If-Modified-Since and Connection removed, and the rule's request modifications
// applied (which may change `path`).
std::string prepare_request_header(std::string_view raw_headers, const rule& r, std::string& path,
                                   std::string_view clientip);

// The backend's status line and header lines (`received`, each + CR LF) with the connection
// fields the browser must see: the browser's connection is closed after every answer, so the
// backend's Connection field (which speaks of the backend connection) becomes "Connection: close"
// where it stood, further Connection, Keep-Alive and Proxy-Connection lines go, and an answer of
// any version but HTTP/1.0 without a Connection field gets "Connection: close" at the end. With
// `drop_transfer_encoding` (the body was already decoded) the Transfer-Encoding and Content-Length
// lines go too, so the decoded body ends with the connection. Every other line is kept.
std::string relay_header(std::string_view received, bool drop_transfer_encoding);

// The answer header block for the browser, without the final empty line: relay_header of
// `received`, with the Location rewritten against "http://" + `request_host` when the rule says
// so, and the rule's response modifications applied.
std::string prepare_response_header(std::string_view received, bool drop_transfer_encoding,
                                    const rule& r, std::string_view request_host,
                                    std::string_view clientip);
