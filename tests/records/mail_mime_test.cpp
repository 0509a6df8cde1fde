// MIME helpers of the mails: encoded header words and their folding, multipart splitting, text
// parts and the title that becomes a subject.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "records/mail_mime.h"

namespace {

// Checks the MIME helpers through tables of input and exact expected bytes, with no store, spool
// or network. This helper copies by stored length, so a NUL byte inside a str survives into the
// comparison. Folded headers cannot be compared with one fixed line, so they are decoded again by
// decode_q_words, and complete_utf8 shows that no word cuts a character in two. The remaining
// tests cover multipart bodies, boundaries, HTML titles and bodies, URL origins and the mail date.
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Decodes the "Q" words of a header line back to bytes (the check a mail reader makes).
std::string decode_q_words(std::string line) {
  std::string out;
  size_t at = 0;
  while ((at = line.find("=?UTF-8?Q?", at)) != std::string::npos) {
    // The prefix is ten characters long. Searching from at + 10 matters when the text starts with
    // an escaped byte: in "=?UTF-8?Q?=E2" the last "?" of the prefix and the "=" after it would
    // otherwise pass for the end mark.
    size_t end = line.find("?=", at + 10);
    for (size_t i = at + 10; i < end; i++) {
      if (line[i] == '_') {
        out += ' ';
      } else if (line[i] == '=') {
        // Two hex digits make one byte: "=C3" gives 195. The extra step of 2, with the loop's own,
        // passes all three characters.
        out += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += line[i];
      }
    }
    // Whatever stands between two words, such as the line break and space of a fold or a plain
    // address, is left out of the result.
    at = end + 2;
  }
  return out;
}

// True when the bytes end with a whole UTF-8 character.
bool complete_utf8(std::string const& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = bytes[i];
    // The lead byte gives the length of the character. The euro sign starts with 0xe2, so it needs
    // three bytes, and a word ending after two of them fails.
    size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (i + n > bytes.size()) return false;
    i += n;
  }
  return true;
}

// A value with nothing to encode follows the colon directly, while an encoded one gets a space
// first. One space in the value is enough to need encoding. With mailbox set, only the name before
// "<" is encoded and the address stays readable.
TEST(mail_mime, header_values_stand_as_they_are_or_become_encoded_words) {
  struct row {
    char const* name;
    char const* value;
    bool mailbox;
    char const* expected;
  } rows[] = {
      {"Subject:", "Voicemail", false, "Subject:Voicemail"},
      {"Subject:", "New message", false, "Subject: =?UTF-8?Q?New_message?="},
      {"Subject:", "a=b?c_d", false, "Subject: =?UTF-8?Q?a=3Db=3Fc=5Fd?="},
      {"Subject:", "Gr\xc3\xbc\xc3\x9f" "e", false, "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="},
      {"From:", "PBX<pbx@example.com>", true, "From:PBX<pbx@example.com>"},
      {"From:", "<pbx@example.com>", true, "From:<pbx@example.com>"},
      {"From:", "The PBX<pbx@example.com>", true,
       "From: =?UTF-8?Q?The_PBX?= <pbx@example.com>"},
      // A comma would split the address list, a dot is a special too.
      {"To:", "Doe, J.<j@example.com>", true, "To: =?UTF-8?Q?Doe=2C_J=2E?= <j@example.com>"},
      // A line break inside the address cannot add a header line.
      {"To:", "Eve<a@b\r\nBcc: x@y>", true, "To: =?UTF-8?Q?Eve?= <a@bBcc: x@y>"},
  };
  for (row const& r : rows)
    EXPECT_EQ(text_of(encode_mime_header(r.name, r.value, r.mailbox)), r.expected) << r.value;
}

TEST(mail_mime, long_headers_fold_between_characters_within_71_columns) {
  std::string subject;
  // Each euro sign takes nine columns once encoded ("=E2=82=AC"), so the 40 of them need 360
  // columns and must fold several times.
  for (int i = 0; i < 40; i++) subject += "\xe2\x82\xac";  // the euro sign, three bytes
  subject += " and plain words to the end of the line";
  for (bool mailbox : {false, true}) {
    std::string value = mailbox ? subject + "<someone@example.com>" : subject;
    std::string line = text_of(encode_mime_header(mailbox ? "To:" : "Subject:",
                                                  str(value.data(), int(value.size())), mailbox));
    size_t start = 0;
    int lines = 0;
    for (;;) {
      size_t end = line.find("\r\n", start);
      std::string one = line.substr(start, end == std::string::npos ? end : end - start);
      EXPECT_LE(one.size(), 71u) << one;
      // A continuation line has to begin with a space, or a reader would take it for a new header.
      if (lines > 0) {
        EXPECT_EQ(one[0], ' ') << one;
      }
      lines++;
      if (end == std::string::npos) break;
      start = end + 2;
    }
    EXPECT_GT(lines, 2);
    // Every word holds whole characters: each decodes to complete UTF-8 on its own.
    for (size_t at = 0; (at = line.find("=?UTF-8?Q?", at)) != std::string::npos; at += 10) {
      std::string word = decode_q_words(line.substr(at, line.find("?=", at + 10) + 2 - at));
      EXPECT_TRUE(complete_utf8(word)) << word;
    }
    // In the mailbox round the address stands outside the words, so decoding yields the subject
    // alone.
    EXPECT_EQ(decode_q_words(line), subject);
  }
}

// A non-empty preamble is returned as the first entry, so callers cannot assume that entry 0 is a
// real part. Each part keeps the line break before the next delimiter, the epilogue is dropped,
// and a body without a delimiter gives an empty list.
TEST(mail_mime, split_multipart_keeps_preamble_parts_and_an_unclosed_last_part) {
  struct row {
    char const* name;
    char const* body;
    std::vector<std::string> parts;
  } rows[] = {
      {"closed", "pre\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\ntwo\r\n--b--\r\nepilogue",
       {"pre\r\n", "A: 1\r\n\r\none\r\n", "two\r\n"}},
      {"unclosed keeps its last part", "--b\r\none\r\n--b\r\ntwo\r\n", {"one\r\n", "two\r\n"}},
      {"no delimiter", "just text", {}},
      {"empty part skipped", "--b\r\n--b\r\nx\r\n--b--", {"x\r\n"}},
  };
  for (row const& r : rows) {
    std::vector<std::string> got;
    for (str const& part : split_multipart(r.body, "b")) got.push_back(text_of(part));
    EXPECT_EQ(got, r.parts) << r.name;
  }
}

// With crlf set, "\n", "\r\n", a lone "\r" and "\n\r" each count as one line end, and the part
// closes with an empty line. Without it the body is copied unchanged and gets a single CRLF.
// Leading dots stay single here because the SMTP session doubles them when it sends.
TEST(mail_mime, text_parts_end_lines_in_crlf_and_leave_dots_to_the_sender) {
  struct row {
    char const* body;
    bool crlf;
    char const* expected;
  } rows[] = {
      {"a\n.\n..\r\n.foo\rb", true,
       "Content-Type: text/plain\r\n\r\na\r\n.\r\n..\r\n.foo\r\nb\r\n\r\n"},
      {"a\n\rb", true, "Content-Type: text/plain\r\n\r\na\r\nb\r\n\r\n"},
      {"raw\n.", false, "Content-Type: text/plain\r\n\r\nraw\n.\r\n"},
  };
  for (row const& r : rows) {
    str out;
    mime_text_part(out, "text/plain", r.body, r.crlf);
    EXPECT_EQ(text_of(out), r.expected) << r.body;
  }
  // The three writers append to the same string, so the order of the calls is the order of the
  // lines.
  str lines;
  mime_boundary_line(lines, "b-x");
  mime_header_line(lines, "Content-Transfer-Encoding", "base64");
  mime_end_boundary(lines, "b-x");
  EXPECT_EQ(text_of(lines), "--b-x\r\nContent-Transfer-Encoding: base64\r\n--b-x--\r\n");
}

TEST(mail_mime, boundaries_are_fresh_and_28_characters) {
  str a = new_mime_boundary(), b = new_mime_boundary();
  // The length includes the "b-" prefix, which leaves 26 characters that vary.
  EXPECT_EQ(a.length(), 28);
  EXPECT_TRUE(a.starts_with("b-"));
  EXPECT_NE(text_of(a), text_of(b));
}

// The title runs from the last opening tag before the first usable closing tag. A closing tag with
// no opening before it is skipped, and a title that is never closed counts as none.
TEST(mail_mime, html_title_is_the_subject) {
  struct row {
    char const* html;
    char const* title;
  } rows[] = {
      {"<html><TITLE>Voicemail</TITLE></html>", "Voicemail"},
      {"<title>a</title><title>b</title>", "a"},
      {"<title>old<title>new</title>", "new"},
      {"<html>no title</html>", ""},
      {"</title><title>x", ""},
      {"<title></title>", ""},
  };
  for (row const& r : rows) EXPECT_EQ(text_of(html_title(r.html)), r.title) << r.html;
}

TEST(mail_mime, html_bodies_are_ascii_references_in_base64_lines) {
  std::string page = "<p>" + std::string(60, 'x') + " \xe2\x82\xac</p>";
  std::string body = text_of(html_mail_body(str(page.data(), int(page.size()))));
  // The page becomes 75 ASCII bytes (3 + 60 + 1 + 7 + 4), which is 100 base64 characters, so the
  // first line breaks after 72.
  EXPECT_EQ(body.find("\r\n"), 72u);
  EXPECT_EQ(text_of(base64_decode(str(body.data(), int(body.size())))),
            "<p>" + std::string(60, 'x') + " &#8364;</p>");
}

// The origin always names its port: 80 is filled in for http and a given 8443 is kept. Path and
// query are dropped.
TEST(mail_mime, url_origin_and_mail_date) {
  EXPECT_EQ(text_of(url_origin("http://pbx.example.com/remote_call.htm?x=1")),
            "http://pbx.example.com:80");
  EXPECT_EQ(text_of(url_origin("https://10.0.0.1:8443/a")), "https://10.0.0.1:8443");
  // The argument counts seconds since the epoch and is shown in UTC. The 66250 seconds left after
  // whole days give 18:24:10.
  EXPECT_EQ(text_of(mail_date(1797704650)), "Sat, 19 Dec 2026 18:24:10 -0000");
}

}  // namespace
