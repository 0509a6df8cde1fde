#include "net/http_client_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

TEST(http_client_message, splits_urls) {
  struct {
    char const* url;
    char const* scheme;
    char const* host_port;
    char const* path;
  } cases[] = {{"http://example.com/a/b?x=1", "http", "example.com:80", "/a/b?x=1"},
               {"https://192.0.2.1", "https", "192.0.2.1:443", "/"},
               {"http://host:8080/p", "http", "host:8080", "/p"},
               {"ftp://host/p", "none", "", ""},
               {"HTTP://host/p", "none", "", ""}};
  for (auto const& c : cases) {
    str scheme("none"), host_port, path;
    parse_http_url(str(c.url), scheme, host_port, path);
    EXPECT_EQ(text(scheme), c.scheme) << c.url;
    EXPECT_EQ(text(host_port), c.host_port) << c.url;
    EXPECT_EQ(text(path), c.path) << c.url;
  }
}

TEST(http_client_message, request_text) {
  http_client_request r;
  r.host_port = str("example.com:80");
  r.path = str("/soap");
  r.method = str("POST");
  r.body = str(std::string(1234, 'x').c_str());
  r.extra_headers = str("Content-Type: text/xml\r\n");
  std::string t = text(build_http_request(r));
  EXPECT_EQ(t.rfind("POST /soap HTTP/1.1\r\nHost: example.com\r\nContent-Length: 1234\r\n"
                    "Content-Type: text/xml\r\n",
                    0),
            0u);
  EXPECT_NE(t.find("User-Agent: Mozilla/4.0 (compatible; PBX)\r\n\r\nxxx"), std::string::npos);
  r.host_port = str("example.com:8080");
  r.body = str();
  t = text(build_http_request(r));
  EXPECT_NE(t.find("Host: example.com:8080\r\n"), std::string::npos);
  EXPECT_EQ(t.find("Content-Length"), std::string::npos);
  r.kind = 2;
  r.body = str("line\r\n");
  EXPECT_EQ(text(build_http_request(r)), "line\r\n");
}

TEST(http_client_message, content_length_across_reads) {
  http_response_reader reader;
  str buffer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nab");
  str head, body;
  EXPECT_EQ(reader.parse(buffer, false, head, body), http_parse::incomplete);
  buffer += "cdeEXTRA";
  ASSERT_EQ(reader.parse(buffer, false, head, body), http_parse::complete);
  EXPECT_EQ(text(body), "abcde");
  EXPECT_EQ(text(buffer), "EXTRA");
  EXPECT_EQ(http_status_of(head), 200);
}

TEST(http_client_message, chunked_across_reads) {
  http_response_reader reader;
  str buffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\n");
  str head, body;
  EXPECT_EQ(reader.parse(buffer, false, head, body), http_parse::incomplete);
  buffer += " bcdefghijklmnopqrstuvwxyz\r\n3\r\n";
  EXPECT_EQ(reader.parse(buffer, false, head, body), http_parse::incomplete);
  buffer += "123\r\n0\r\n\r\nNEXT";
  ASSERT_EQ(reader.parse(buffer, false, head, body), http_parse::complete);
  EXPECT_EQ(text(body), " bcdefghijklmnopqrstuvwxyz123");
  EXPECT_EQ(text(buffer), "NEXT");
}

TEST(http_client_message, close_delimited_body) {
  http_response_reader reader;
  str buffer("HTTP/1.0 200 OK\r\n\r\nall of it"), head, body;
  EXPECT_EQ(reader.parse(buffer, false, head, body), http_parse::incomplete);
  ASSERT_EQ(reader.parse(buffer, true, head, body), http_parse::complete);
  EXPECT_EQ(text(body), "all of it");
}

TEST(http_client_message, bad_responses_fail) {
  struct {
    char const* response;
    bool closing;
  } cases[] = {{"garbage\r\n\r\n", false},
               {"HTTP/1.1 2x0 OK\r\n\r\n", false},
               {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false},
               {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", false},
               {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n", false},
               {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
               {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},
               {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
               {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", false},
               {"HTTP/1.1 200 OK\r\n", true}};
  for (auto const& c : cases) {
    http_response_reader reader;
    str buffer(c.response), head, body;
    EXPECT_EQ(reader.parse(buffer, c.closing, head, body), http_parse::failed) << c.response;
  }
}

TEST(http_client_message, body_cap_applies) {
  http_response_reader reader;
  reader.max_body = 4;
  str buffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\n"), head, body;
  EXPECT_EQ(reader.parse(buffer, false, head, body), http_parse::failed);
}

}  // namespace
