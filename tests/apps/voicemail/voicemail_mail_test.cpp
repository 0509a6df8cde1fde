// The voicemail mail as it lands in the spool (layout, escaping, subject), the owner's delete
// and read options against the mail outcomes, and the MailboxFile request.
#include <gtest/gtest.h>

#include "apps/voicemail/voicemail_mail.h"
#include "core/encoding.h"
#include "core/setting_values.h"
#include "net/http_client.h"
#include "records/mail_mime.h"
#include "records/mail_spool.h"
#include "records/mail_template.h"
#include "tests/apps/voicemail/voicemail_fixture.h"
#include "web/templates/dictionary.h"

using namespace voicemail_test;

namespace {

// Puts the real template and mail functions in place of the harness entries, so that a mail passes
// through the whole path into spool files, which the tests parse back.
class voicemail_mail_test : public voicemail_bus {
protected:
  void SetUp() override {
    voicemail_bus::SetUp();
    spool_directory = "spool";
    call_apps.load_mail_template = load_mail_template;
    call_apps.expand_mail_template = expand_mail_template;
    call_apps.mail_to_account = mail_copies_to_account;
    // Columns are separated by tabs. The caller line leaves its section blank and so belongs to
    // the section of the line above.
    load_dictionary_text(
        "Section\tItem\ten\tde\nemail_voicemail.htm\tsubject\tVoicemail from\tSprachnachricht "
        "von\n\tcaller\tCaller\tAnrufer\n");
    mutex_guard hold(pbx_mutex);
    domains.set(a, s("email_from"), s("PBX <pbx@a.example>"), true);
    set_extension(bob, "email_address", "bob@x.example");
  }
  // Reads and removes each spool file, so a later call returns only mails queued since. The spool
  // lock is held throughout.
  static std::vector<mail_message> spooled() {
    std::vector<mail_message> out;
    mutex_guard hold(spool_mutex);
    for (str const& path : spool_files()) {
      out.push_back(parse_spool_file(read_file(path)));
      (void)remove_file(path);
    }
    return out;
  }
  static void mail(int m) {
    mutex_guard hold(pbx_mutex);
    send_voicemail_email(m);
  }
  // Reports what became of one copy. The text has the form of the reference line in an attached
  // mail: the file name, then "true" when the message is to be deleted after mailing.
  static void outcome(char const* what, int m, char const* flag = "true") {
    mutex_guard hold(pbx_mutex);
    voicemail_mail_outcome(s(what), s("bob@x.example"),
                           s("recordings/msg" + std::to_string(m) + ".wav " + flag + "\n"));
  }
  static std::string file_of(int m) { return "recordings/msg" + std::to_string(m) + ".wav"; }
  // A missing file and an empty one both count as gone.
  static bool exists(std::string const& f) { return file_size(s(f)) > 0; }
  // The HTML notice of a mail, decoded.
  static std::string notice(mail_message const& m) {
    str body = m.body;
    if (m.content_type.starts_with("multipart/mixed")) {
      // Splitting at the quotes makes field 1 the bare boundary.
      str boundary = m.content_type.field(1, '"');
      std::vector<str> parts = split_multipart(body, boundary);
      // The preamble, then the notice part.
      body = parts.size() > 1 ? parts[1] : str();
      // The blank line that ends the headers is four characters long, CR LF twice.
      body = body.substr_from(body.find(str("\r\n\r\n")) + 4);
    }
    return text_of(base64_decode(body));
  }
};

TEST_F(voicemail_mail_test, attached_mail_has_the_notice_and_a_file_reference) {
  set_extension(bob, "email_vmail", "attach");
  int m = add_message(bob, true, "vmail", 0, true, "\"Alice Smith\" <sip:0301234@a.example>");
  messages.set(m, s("duration"), s("12"), true);
  mail(m);
  auto got = spooled();
  ASSERT_EQ(got.size(), 1u);
  mail_message const& x = got[0];
  std::string type = text_of(x.content_type);
  ASSERT_EQ(type.rfind("multipart/mixed;boundary=\"b-", 0), 0u) << type;
  // "b-" and 26 more characters make a boundary of 28, the length cut out below.
  EXPECT_EQ(type.size(), std::string("multipart/mixed;boundary=\"b-\"").size() + 26);
  // Each part names its own encoding, so the mail as a whole has none.
  EXPECT_TRUE(x.transfer_encoding.is_empty());
  EXPECT_EQ(text_of(x.subject), "Voicemail from Alice Smith (0301234)");
  std::string boundary = type.substr(type.find('"') + 1, 28);
  std::string body = text_of(x.body);
  std::string file = file_of(m);
  // The attachment part holds no audio, only a line with the file's name and a flag. The flag is
  // "false" because no delete option is set.
  std::string tail = "--" + boundary +
                     "\r\nContent-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: attachment;filename=\"msg" +
                     std::to_string(m) + ".wav\"\r\nContent-Type: audio/wav;name=\"msg" +
                     std::to_string(m) + ".wav\"\r\n\r\n" + file + " false\r\n--" + boundary +
                     "--\r\n";
  EXPECT_EQ(body.rfind("This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
                           "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: "
                           "text/html;charset=\"utf-8\"\r\n\r\n",
                       0),
            0u);
  // Without this check, a body shorter than the tail would make the unsigned subtraction below
  // wrap round.
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  std::string html = notice(x);
  EXPECT_NE(html.find("Alice Smith (0301234)"), std::string::npos);
  EXPECT_NE(html.find("12"), std::string::npos);
  EXPECT_NE(html.find("<title>"), std::string::npos);
  // Base64 lines of 72 characters.
  str part = x.body.substr_from(x.body.find(str("utf-8\"\r\n\r\n")) + 10);
  EXPECT_EQ(part.line(0).length(), 72);
}

TEST_F(voicemail_mail_test, caller_texts_cannot_inject_headers_or_markup) {
  set_extension(bob, "email_vmail", "plain");
  // The display name carries a line break that would start a Bcc header, markup, an ampersand and
  // a letter outside ASCII.
  int m = add_message(bob, true, "vmail", 0, true,
                      "\"<b>Eve</b>\r\nBcc: all@x.example & J\xc3\xb6rg\" <sip:0301234@a.example>");
  mail(m);
  auto got = spooled();
  ASSERT_EQ(got.size(), 1u);
  std::string subject = text_of(got[0].subject);
  EXPECT_EQ(subject.find('\r'), std::string::npos);
  EXPECT_EQ(subject.find('\n'), std::string::npos);
  // CR and LF become one space each, hence the two spaces before Bcc. The subject is plain text,
  // so the markup stays in it unescaped.
  EXPECT_NE(subject.find("<b>Eve</b>  Bcc: all@x.example & J\xc3\xb6rg"), std::string::npos)
      << subject;
  EXPECT_EQ(text_of(got[0].content_type), "text/html;charset=\"utf-8\"");
  EXPECT_EQ(text_of(got[0].transfer_encoding), "base64");
  std::string html = notice(got[0]);
  EXPECT_EQ(html.find("<b>Eve"), std::string::npos);
  // The page uses numeric references: 60 and 62 for the angle brackets, 38 for the ampersand. The
  // UTF-8 bytes C3 B6 are one character, 3 * 64 + 54 = 246.
  EXPECT_NE(html.find("&#60;b&#62;Eve&#60;/b&#62;  Bcc: all@x.example &#38; J&#246;rg"),
            std::string::npos)
      << html;
  // The page is plain ASCII.
  for (char c : html) EXPECT_LT(static_cast<unsigned char>(c), 128);
}

// Style "plain" applies the option at once, because the mail does not need the file. The empty
// style and "none" send no mail, so the option has no effect.
TEST_F(voicemail_mail_test, options_apply_only_after_a_queued_mail_as_a_table) {
  struct {
    char const *style, *option, *addresses;
    bool row_kept, file_kept, still_new;
  } const cases[] = {
      {"plain", "read", "bob@x.example", true, true, false},
      {"plain", "delete", "bob@x.example", false, false, false},
      {"", "delete", "bob@x.example", true, true, true},
      {"none", "read", "bob@x.example", true, true, true},
      // No mail could be queued: the message stays as it was.
      {"plain", "delete", "", true, true, true},
      {"attach", "read", "not an address", true, true, true},
      // With the file attached the message waits for the mail outcome.
      {"attach", "delete", "bob@x.example", true, true, true},
  };
  for (auto const& c : cases) {
    set_extension(bob, "email_vmail", c.style);
    set_extension(bob, "vmail_option", c.option);
    set_extension(bob, "email_address", c.addresses);
    int m = add_message(bob, true, "vmail");
    mail(m);
    (void)spooled();
    std::string what = std::string(c.style) + "/" + c.option + "/" + c.addresses;
    EXPECT_EQ(messages.has_row(m), c.row_kept) << what;
    EXPECT_EQ(exists(file_of(m)), c.file_kept) << what;
    // A deleted row has no "new" column to read, so still_new says nothing in the row where
    // row_kept is false.
    if (c.row_kept) {
      EXPECT_EQ(text_of(messages.get(m, s("new"))) == "true", c.still_new) << what;
    }
  }
}

TEST_F(voicemail_mail_test, delete_waits_for_the_last_copy_and_needs_one_accepted) {
  set_extension(bob, "email_vmail", "attach");
  set_extension(bob, "vmail_option", "delete");
  // Two addresses separated by a semicolon give two mails in the spool, and the message waits for
  // an outcome of each.
  set_extension(bob, "email_address", "bob@x.example;Bob <bob@y.example>");
  int m = add_message(bob, true, "vmail");
  mail(m);
  auto got = spooled();
  ASSERT_EQ(got.size(), 2u);
  for (auto const& x : got)
    EXPECT_NE(text_of(x.body).find(file_of(m) + " true\r\n"), std::string::npos);
  outcome("sent", m);
  EXPECT_TRUE(messages.has_row(m));  // the second copy still needs the file
  EXPECT_TRUE(exists(file_of(m)));
  // This copy failed, but it was the last one open and the first was accepted, so the message and
  // its file go now.
  outcome("given up", m);
  EXPECT_FALSE(messages.has_row(m));
  EXPECT_FALSE(exists(file_of(m)));

  // Every copy refused or given up: the message stays.
  int kept = add_message(bob, true, "vmail");
  mail(kept);
  (void)spooled();
  outcome("rejected", kept);
  outcome("given up", kept);
  EXPECT_TRUE(messages.has_row(kept));
  EXPECT_TRUE(exists(file_of(kept)));
  // An outcome nobody waits for (another mail of the file, a restart) deletes nothing.
  outcome("sent", kept);
  EXPECT_TRUE(messages.has_row(kept));
}

TEST_F(voicemail_mail_test, mailbox_file_request_is_escaped_and_names_the_call) {
  // The Call-ID and the file name hold characters that are special in XML; they must arrive as
  // entities, or the envelope would not parse.
  str envelope = mailbox_file_request(s("abc<1>@host"), s("recordings/a&b.wav"), s("mailbox"));
  std::string text = text_of(envelope);
  EXPECT_NE(text.find("<sns:MailboxFile><CallID>abc&lt;1&gt;@host</CallID><File>recordings/"
                      "a&amp;b.wav</File><Purpose>mailbox</Purpose></sns:MailboxFile>"),
            std::string::npos)
      << text;
}

TEST_F(voicemail_mail_test, a_written_message_file_is_reported_with_its_call_id) {
  // The address to which a written message file is reported. It is checked below split into host
  // with port and path.
  store_setting(setting::soap_mailbox_file, "http://127.0.0.1:9/mbx");
  // The counter may already include requests of earlier tests, so only the difference counts.
  int before = http_client_request_count();
  int m = add_message(bob, false, "rec");
  {
    mutex_guard hold(pbx_mutex);
    // The Call-ID comes from the message row; the FileWritten event carries only the file name.
    messages.set(m, s("callid"), s("call-7@host"), true);
  }
  feed("FileWritten", {{"File", file_of(m)}});
  ASSERT_EQ(http_client_request_count(), before + 1);
  {
    mutex_guard hold(http_client_mutex);
    // The newest request stands last in the queue, which is read and emptied under its own lock.
    http_client_request const& r = http_client_requests.back();
    EXPECT_EQ(text_of(r.method), "POST");
    EXPECT_EQ(text_of(r.host_port), "127.0.0.1:9");
    EXPECT_EQ(text_of(r.path), "/mbx");
    EXPECT_EQ(text_of(r.extra_headers), "SOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n");
    EXPECT_NE(text_of(r.body).find("<CallID>call-7@host</CallID>"), std::string::npos);
    http_client_requests.clear();
  }
  store_setting(setting::soap_mailbox_file, "");
}

}  // namespace
