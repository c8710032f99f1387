#pragma once

// THeaderInfo: one parsed HTTP request as the server hands it to a handler. Created and owned by
// the session that reads the request; a handler must not keep it after it returns. Strings hold
// the request's bytes as received, without character-set conversion.

#include <cstdint>
#include <string>

struct THeaderInfo {
  int32_t ContentLength = 0;     // from "Content-Length:"; 0 when absent
  std::string RequestLine;       // the first line as received
  std::string Protocol;          // third token of the request line
  std::string Method;            // first token, a-z upper-cased
  uint8_t MethodNum = 3;         // 0 GET, 1 POST, 2 HEAD, 3 anything else
  std::string URI;               // second token, decoded, without its query
  std::string Allow;
  std::string AuthType;
  std::string AuthName;
  std::string AuthPass;
  std::string Date;
  std::string Pragma;
  std::string CacheControl;
  std::string Connection;
  std::string TransferEncoding;
  std::string Upgrade;
  std::string Via;
  std::string Host;
  std::string From;
  std::string IfModifiedSince;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfRange;
  std::string IfUnmodifiedSince;
  std::string MaxForwards;
  std::string ProxyAuthorization;
  std::string KeepAlive;
  std::string Public;
  std::string Range;
  std::string Referer;
  std::string UserAgent;         // trimmed of bytes <= ' ' at both ends
  std::string ContentType;
  std::string Accept;            // all "Accept:" values joined with nothing between
  std::string AcceptCharset;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string ClientAddr;        // peer IPv4 address, dotted
  std::string ClientHost;        // copy of ClientAddr
  std::string Cookie;
  std::string QueryString;       // decoded text after the first "?"
  std::string Weferer;
  std::string WserAgent;
  std::string Forwarded;
  std::string ForwardedFor;
  std::string ProxyConnection;
  std::string CacheInfo;
  std::string PostData;          // the body, or its last part when it went to a temporary file
  bool IsFormData = false;       // lower-cased ContentType contains "form-data"
  int32_t UploadFileNumber = -1; // -1, or the number of the temporary file holding the whole body
  std::string UploadFilePath;    // path of that temporary file when UploadFileNumber > -1
  std::string RawHeaders;        // every header line after the request line, each + CR LF
  bool HasContentLength = false;  // a "Content-Length:" line was seen
};

using PHeaderInfo = THeaderInfo*;

// Method codes of the request record.
constexpr uint8_t kMethodGet = 0;
constexpr uint8_t kMethodPost = 1;
constexpr uint8_t kMethodHead = 2;
constexpr uint8_t kMethodOther = 3;
