#include "httpserver/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

THeaderInfo parse(const std::string& block, HeadVerdict expected = HeadVerdict::kProceed) {
  THeaderInfo info;
  EXPECT_EQ(parse_request_head(block, info), expected) << block;
  return info;
}

TEST(DecodeUriTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"%41", "A"},
      {"%zz", "a"},
      {"%2541", "A"},   // a "%" produced by decoding is decoded again
      {"%252541", "A"},
      {"%2B", " "},     // "+" becomes a space after decoding
      {"x=1+2", "x=1 2"},
      {"%", "a"},
      {"ab%", "aba"},
      {"%4", "\x04"},   // up to two bytes are read
      {"%4z", "a"},
      {"%25", "a"},     // the produced "%" has nothing after it
      {"%%41", "a1"},   // "%4" is not hexadecimal: "%%4" becomes "a"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_uri(c.in), std::string(c.out)) << c.in;
  }
  EXPECT_EQ(decode_uri(std::string_view("%00x", 4)), std::string("\0x", 2));
}

TEST(DecodeBase64Test, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dXNlcjpwdw==", "user:pw"},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJjZA", "abc"},     // an incomplete last group is ignored
      {"YW*j", ""},          // an invalid character ends the data
      {"YWJj*WJj", "abc"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_base64(c.in), std::string(c.out)) << c.in;
  }
}

TEST(ReadIntPrefixTest, Table) {
  struct Case {
    const char* in;
    int32_t out;
  } cases[] = {
      {"12", 12},          {"12abc", 12},        {"  7", 7},           {"-1", -1},
      {"+5", 5},           {"$1F", 31},          {"0x10", 16},         {"0X1g", 1},
      {"abc", 0},          {"", 0},              {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},               {"10485761", 10485761},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_int_prefix(c.in), c.out) << c.in;
  }
}

TEST(ParseRequestLineTest, Table) {
  struct Case {
    const char* line;
    const char* method;
    int method_num;
    const char* uri;
    const char* query;
    const char* protocol;
  } cases[] = {
      {"GET /a%20b?x=1+2 HTTP/1.1", "GET", 0, "/a b", "x=1 2", "HTTP/1.1"},
      {"get / HTTP/1.0", "GET", 0, "/", "", "HTTP/1.0"},
      {"Post /p HTTP/1.0", "POST", 1, "/p", "", "HTTP/1.0"},
      {"HEAD / HTTP/1.0", "HEAD", 2, "/", "", "HTTP/1.0"},
      {"PUT / HTTP/1.0", "PUT", 3, "/", "", "HTTP/1.0"},
      {"GET /a%3Fb=c HTTP/1.0", "GET", 0, "/a", "b=c", "HTTP/1.0"},  // decoded "?" splits
      {"GET /a?b?c HTTP/1.0", "GET", 0, "/a", "b?c", "HTTP/1.0"},
      {"GET", "GET", 0, "", "", ""},
      {"GET /x", "GET", 0, "/x", "", ""},
      {"GET  /x HTTP/1.0", "GET", 0, "", "", "/x"},  // two spaces: an empty second token
      {"GET / HTTP/1.0 extra", "GET", 0, "/", "", "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    THeaderInfo info = parse(std::string(c.line) + "\r\n\r\n");
    EXPECT_EQ(info.RequestLine, c.line);
    EXPECT_EQ(info.Method, c.method) << c.line;
    EXPECT_EQ(info.MethodNum, c.method_num) << c.line;
    EXPECT_EQ(info.URI, c.uri) << c.line;
    EXPECT_EQ(info.QueryString, c.query) << c.line;
    EXPECT_EQ(info.Protocol, c.protocol) << c.line;
  }
}

TEST(ParseRequestHeadTest, EmptyFirstLineMakesTheNextOneTheRequestLine) {
  THeaderInfo info = parse("\r\nGET /x HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(info.RequestLine, "GET /x HTTP/1.0");
  EXPECT_EQ(info.Host, "h");
  EXPECT_EQ(info.RawHeaders, "Host: h\r\n");
}

TEST(ParseRequestHeadTest, KnownFieldsAndRawHeaders) {
  const std::string head =
      "GET / HTTP/1.0\r\n"
      "host: example.test\r\n"
      "Accept: text/html\r\n"
      "ACCEPT: */*\r\n"
      "User-Agent: \t Mozilla/5.0 \t\r\n"
      "Cookie: a=1; b=2\r\n"
      "Content-Type: multipart/Form-Data; boundary=x\r\n"
      "Referer: http://r/\r\n"
      "Wser-Agent: w\r\n"
      "Cache-Info: ci\r\n"
      "X-Unknown: u\r\n"
      "Pragma: one\r\n"
      "Pragma: two\r\n"
      "Host:other\r\n"
      "\r\n"
      "body bytes are not parsed\r\nHost: no\r\n";
  THeaderInfo info = parse(head);
  EXPECT_EQ(info.Host, "example.test");  // "Host:other" lacks the space: not recognised
  EXPECT_EQ(info.Accept, "text/html*/*");
  EXPECT_EQ(info.UserAgent, "Mozilla/5.0");
  EXPECT_EQ(info.Cookie, "a=1; b=2");
  EXPECT_TRUE(info.IsFormData);
  EXPECT_EQ(info.Referer, "http://r/");
  EXPECT_EQ(info.WserAgent, "w");
  EXPECT_EQ(info.CacheInfo, "ci");
  EXPECT_EQ(info.Pragma, "two");  // the last repeated line wins
  EXPECT_EQ(info.ContentLength, 0);
  EXPECT_EQ(info.RawHeaders, head.substr(head.find("\r\n") + 2,
                                         head.find("\r\n\r\n") + 2 - head.find("\r\n") - 2));
}

TEST(ParseRequestHeadTest, Authorization) {
  // "user:secret;extra" in Base64.
  THeaderInfo info =
      parse("GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ7ZXh0cmE=\r\n\r\n");
  EXPECT_EQ(info.AuthType, "Basic");
  EXPECT_EQ(info.AuthName, "user");
  EXPECT_EQ(info.AuthPass, "secret");

  info = parse("GET / HTTP/1.0\r\nAuthorization: Basic dXNlcg==\r\n\r\n");  // "user"
  EXPECT_EQ(info.AuthName, "user");
  EXPECT_EQ(info.AuthPass, "");
}

TEST(ParseRequestHeadTest, HostFromAbsoluteUri) {
  struct Case {
    const char* head;
    const char* host;
    const char* uri;
  } cases[] = {
      {"GET http://host1/x HTTP/1.0\r\n\r\n", "host1", "/x"},
      {"GET http://host1 HTTP/1.0\r\n\r\n", "host1", ""},
      {"GET http://host1/x?q=//y HTTP/1.0\r\n\r\n", "host1", "/x"},
      {"GET http://host1/x HTTP/1.0\r\nHost: h2\r\n\r\n", "h2", "http://host1/x"},
      {"GET /plain HTTP/1.0\r\n\r\n", "", "/plain"},
  };
  for (const Case& c : cases) {
    THeaderInfo info = parse(c.head);
    EXPECT_EQ(info.Host, c.host) << c.head;
    EXPECT_EQ(info.URI, c.uri) << c.head;
  }
}

TEST(ParseRequestHeadTest, Verdicts) {
  struct Case {
    const char* head;
    HeadVerdict verdict;
  } cases[] = {
      {"GET / HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n", HeadVerdict::kProceed},
      {"GET / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", HeadVerdict::kNoReply},
      {"POST / HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n", HeadVerdict::kProceed},
      {"POST / HTTP/1.0\r\nContent-Length: 10485761\r\n\r\n", HeadVerdict::kTooLarge},
      {"POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", HeadVerdict::kTooLarge},
      // A line without a name ends the session silently.
      {"GET / HTTP/1.0\r\n folded\r\n\r\n", HeadVerdict::kNoReply},
      // Bare CR, bare LF or NUL inside a line, including the request line.
      {"GET / HTTP/1.0\r\nX: a\rb\r\n\r\n", HeadVerdict::kMalformedLine},
      {"GET / HTTP/1.0\r\nX: a\nContent-Length: 5\r\n\r\n", HeadVerdict::kMalformedLine},
      {"GET / HTTP/1.0\r\nHost: a\r\r\n\r\n", HeadVerdict::kMalformedLine},
      {"GET /\n HTTP/1.0\r\n\r\n", HeadVerdict::kMalformedLine},
      // Transfer-Encoding in any spelling a backend would accept.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::kTransferEncoding},
      {"POST / HTTP/1.0\r\ntransfer-encoding:chunked\r\n\r\n", HeadVerdict::kTransferEncoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding : x\r\n\r\n", HeadVerdict::kTransferEncoding},
      // Content-Length lines must agree; repeating the same value is harmless.
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       HeadVerdict::kConflictingLength},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\ncontent-length:0\r\n\r\n",
       HeadVerdict::kConflictingLength},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       HeadVerdict::kProceed},
  };
  for (const Case& c : cases) {
    parse(c.head, c.verdict);
  }
}

TEST(ParseRequestHeadTest, BlockCutAtTheLimitEndsWithoutReply) {
  // No blank line: the incomplete last line counts as a line without a name.
  std::string block = "GET / HTTP/1.0\r\nX-Long: " + std::string(8200, 'x');
  THeaderInfo info = parse(block, HeadVerdict::kNoReply);
  EXPECT_EQ(info.Method, "GET");
}

}  // namespace
