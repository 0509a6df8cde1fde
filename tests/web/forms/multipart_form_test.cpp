// Multipart form bodies: the parts as fields, the edge cases of delimiters and heads, file parts
// kept byte for byte, and a real upload made by curl through the web server.
#include "web/forms/multipart_form.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/form_actions.h"

using web_test::s;
using web_test::text;

namespace {

// Feeds multipart bodies to the parser and compares the resulting fields, flattened by this helper
// to "[name=value]" in map order. Direct calls cover delimiters, part heads, trimming, the log
// entry and the limit on parts. The last test sends whole HTTP requests through the web server,
// where a form token and a complete body are needed before the action creates a domain.
std::string fields_text(parameter_map const& fields) {
  std::string out;
  for (auto const& [name, value] : fields) out += "[" + text(name) + "=" + text(value) + "]";
  return out;
}

TEST(multipart_form, parts_become_fields) {
  // The filename makes a part a file, so its trailing tab is kept, whereas the plain value loses
  // the blanks and tabs at both ends but keeps the line end inside. A part without a name is
  // stored under the empty name. When the closing delimiter is missing, no field is delivered, not
  // even the complete first part.
  struct {
    char const* what;
    std::string body;
    bool ok;
    std::string fields;
  } const cases[] = {
      {"text and file",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\x01\x02 tail\t\r\n--B--\r\n",
       true, "[a=x][f=\x01\x02 tail\t]"},
      {"plain values lose blanks and tabs, not line ends",
       "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n \t v\r\nw \t\r\n--B--", true,
       "[a=v\r\nw]"},
      {"a later part replaces an earlier one",
       "--B\r\ncontent-disposition: form-data; NAME=\"a\"\r\n\r\n1\r\n--B\r\nContent-Disposition: "
       "form-data; name=\"a\"\r\n\r\n2\r\n--B--",
       true, "[a=2]"},
      {"no name", "--B\r\nContent-Type: text/plain\r\n\r\nlost\r\n--B--", true, "[=lost]"},
      {"a quoted name holding a semicolon",
       "--B\r\nContent-Disposition: form-data; name=\"x;y\"\r\n\r\nv\r\n--B--", true, "[x;y=v]"},
      {"preamble and epilogue", "junk\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"
                                "\r\n--B--\r\nepilogue",
       true, "[a=x]"},
      {"only the closing delimiter", "\r\n--B--", true, ""},
      {"no closing delimiter",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B\r\n", false, ""},
      {"a head without its empty line",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n--B--", true, "[a=]"},
      {"LF line ends", "--B\nContent-Disposition: form-data; name=\"a\"\n\nx\r\n--B--", true,
       "[a=x]"},
  };
  for (auto const& c : cases) {
    parameter_map fields;
    EXPECT_EQ(parse_multipart_fields(s(c.body), "B", fields), c.ok) << c.what;
    EXPECT_EQ(fields_text(fields), c.fields) << c.what;
  }
  parameter_map fields;
  // With an empty boundary this body would read as a closing delimiter, "--" followed by "--", so
  // the empty boundary itself has to be refused.
  EXPECT_FALSE(parse_multipart_fields("\r\n----", "", fields));
}

std::string last_log_text() {
  // The log is shared, so the text is copied out while the mutex is held.
  mutex_guard hold(log_mutex);
  return log_entries.empty() ? std::string() : text(log_entries.back().text);
}

TEST(multipart_form, a_trimmed_value_is_logged_by_name_and_size_only) {
  // Logging, its level and the web category all have to be switched on, or there may be no entry
  // to read.
  set_log_up(true);
  set_log_level(9);
  set_log_category(log_web, true);
  parameter_map fields;
  ASSERT_TRUE(parse_multipart_fields(
      "--B\r\nContent-Disposition: form-data; name=\"pass\"\r\n\r\n secret\t\r\n--B--", "B",
      fields));
  EXPECT_EQ(text(fields["pass"]), "secret");
  // The value is a blank, six letters and a tab, 8 bytes of which 6 remain. Comparing the whole
  // entry shows that the value itself is not logged.
  EXPECT_EQ(last_log_text(), "Removing whitespace in field pass (6 of 8 bytes kept)");
}

TEST(multipart_form, too_many_parts_are_refused_whole) {
  // Numbers the names so that no part replaces another and the field count equals the part count.
  auto body = [](int parts) {
    std::string b;
    for (int i = 0; i < parts; i++)
      b += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
    return b + "--B--";
  };
  // The map already holds a field, so success must add to it: the limit itself is still accepted
  // and gives one field more than there are parts.
  parameter_map fields{{"kept", "1"}};
  EXPECT_TRUE(parse_multipart_fields(s(body(max_multipart_parts)), "B", fields));
  EXPECT_EQ(fields.size(), size_t(max_multipart_parts) + 1);
  parameter_map refused{{"kept", "1"}};
  EXPECT_FALSE(parse_multipart_fields(s(body(10000)), "B", refused));
  // The parts before the limit are dropped as well, and the caller's map is unchanged.
  EXPECT_EQ(fields_text(refused), "[kept=1]");
}

class multipart_upload : public web_test::web_request {};

TEST_F(multipart_upload, a_form_with_a_file_reaches_its_action) {
  // The actions must be registered before a post can reach them.
  register_form_handlers();
  std::string id = make_session(0);
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"primary_name\"\r\n\r\nupload.example.com\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"alias_name\"\r\n\r\nup2.example.com\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"adddomain\"\r\n\r\nCreate\r\n--XyZ--\r\n";
  // The content length is taken from the content really sent, so a shortened body is still a
  // complete HTTP request and the server does not wait for more bytes. The token travels in the
  // query and not in the body.
  auto upload = [&](std::string const& token, std::string const& content) {
    return "POST /reg_index.htm" + token + " HTTP/1.1\r\nHost: localhost\r\nCookie: session=" +
           id + "\r\nContent-Type: multipart/form-data; boundary=\"XyZ\"\r\nContent-Length: " +
           std::to_string(content.size()) + "\r\n\r\n" + content;
  };
  // Without the token the web server refuses the post.
  EXPECT_NE(status_line(exchange(upload("", body))).find("403"), std::string::npos);
  EXPECT_EQ(domain_alias.find("name", "upload.example.com"), 0);
  // Truncated: refused with 400, nothing created.
  std::string cut = body.substr(0, body.size() - 9);
  // The nine bytes removed are exactly the last delimiter, "--XyZ--" and its line end. All three
  // fields are still complete, so the refusal rests on the missing delimiter alone.
  EXPECT_NE(status_line(exchange(upload("?form_token=tok0123456789abcdefg", cut))).find("400"),
            std::string::npos);
  EXPECT_EQ(domain_alias.find("name", "upload.example.com"), 0);
  // Same session and token with the full body, which shows that the refusals above came from the
  // missing token and the cut.
  std::string answer = exchange(upload("?form_token=tok0123456789abcdefg", body));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Ok");
  EXPECT_NE(domain_alias.find("name", "upload.example.com"), 0);
  EXPECT_NE(domain_alias.find("name", "up2.example.com"), 0);
}

}  // namespace
