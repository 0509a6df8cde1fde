// The mail template language: tags, sections, enums, click-to-dial links and template lookup.
#include <gtest/gtest.h>

#include <string>

#include "records/mail_status.h"
#include "records/mail_template.h"
#include "records/smtp_client.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/table.h"
#include "support/test_support.h"
#include "tests/records/records_fixture.h"
#include "web/templates/dictionary.h"

namespace {

// Expands small templates against a fresh store and a tiny dictionary, then the built-in
// conference mails against the real one. Variables go in as a map that expansion may also write
// to, and the result is compared as plain bytes. Link source, file reader, dictionary and delivery
// counters are globals shared by the whole process. Tests that install a hook or change a counter
// therefore put it back at their end.
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Every test starts with an empty store and the same dictionary, so rows and phrases of one test
// do not leak into the next through the store.
class mail_template : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(records_test::enter_fresh_store().empty());
    // The columns are separated by tabs and the first row names them. An empty section column
    // continues the section above, so "New" also belongs to email_voicemail.htm.
    load_dictionary_text("Section\tItem\ten\tde\nemail_voicemail.htm\tHello\tHello\tHallo\n"
                         "\tNew\tNew message\t\n");
  }
  std::string expand(char const* text, mail_variables& v) {
    // The last argument is the dictionary section in which the lng and li tags look up their
    // items. It must match the section loaded in SetUp.
    return text_of(expand_mail_template(text, v, "email_voicemail.htm"));
  }
};

// An unset variable expands to nothing, and an unknown ssi tag vanishes while other braces stay as
// text. A section shows only if its variable equals the given value, and a hidden outer section
// also hides an inner one whose own condition holds. Enum names match without regard to case, and
// their texts are form-encoded: "In+use" reads "In use" and "%21" reads "!". The entry with an
// empty name serves an empty variable, not an unlisted value such as "away".
TEST_F(mail_template, tags_expand_by_kind) {
  struct row {
    char const* text;
    char const* expected;
  } rows[] = {
      {"no braces at all", "no braces at all"},
      {"{lng Hello}, {LNG Hello}", "Hello, Hello"},
      {"{ssi li New}", "New message"},
      {"a{ssi variable x}b", "ab"},
      {"a{ssi variable name}b", "aJo & <Al>b"},
      {"{ssi htmvar name}", "Jo &#38; &#60;Al&#62;"},
      {"{color: red} {ssi nosuch kind}.", "{color: red} ."},
      {"open { without close", "open { without close"},
      {"{ssi start mode full}A{ssi stop mode full}B", "AB"},
      {"{ssi start mode brief}A{ssi stop mode brief}B", "B"},
      {"{ssi start absent x}A{ssi start mode full}C{ssi stop mode full}{ssi stop absent x}B", "B"},
      {"{ssi start mode full}{ssi start other y}hidden{ssi stop other y}shown{ssi stop mode full}",
       "shown"},
      {"{ssi enum state idle=Free busy=In+use =Unknown}", "In use"},
      {"{ssi enum empty idle=Free =Unknown%21}", "Unknown!"},
      {"{ssi enum away idle=Free busy=In+use}", ""},
      {"{ssi enum absent idle=Free}", ""},
      {"{ssi max_registrations}/{ssi max_calls}", "0/0"},
  };
  for (row const& r : rows) {
    // The map is built anew for each row because expand takes it by reference and may change it.
    mail_variables v = {{"mode", "full"}, {"name", "Jo & <Al>"}, {"state", "BUSY"},
                        {"empty", ""},    {"away", "away"}};
    EXPECT_EQ(expand(r.text, v), r.expected) << r.text;
  }
}

TEST_F(mail_template, the_language_variable_picks_the_translation) {
  mail_variables german = {{"lang", "de"}};
  EXPECT_EQ(expand("{lng Hello}", german), "Hallo");
  // With no lang variable the English column is used.
  mail_variables none;
  EXPECT_EQ(expand("{lng Hello}", none), "Hello");
}

// The order of these calls is the test. The first leaves a hidden section open, and the second
// would come out empty if that state outlived the call. Surplus stop tags must not lower the
// nesting below zero, or the hidden section in the last call would show its "x".
TEST_F(mail_template, an_unbalanced_template_does_not_silence_the_next) {
  mail_variables v;
  EXPECT_EQ(expand("{ssi start missing x}never closed", v), "");
  EXPECT_EQ(expand("next mail", v), "next mail");
  EXPECT_EQ(expand("{ssi stop missing x}{ssi stop missing x}after", v), "after");
  EXPECT_EQ(expand("{ssi start missing x}x{ssi stop missing x}y", v), "y");
}

// Stands in for the real link source and joins the URL with a bare "&". The "&#38;" expected below
// therefore comes from the template code, which escapes the link for HTML.
str test_link(int account, str const& number) {
  return str(("http://pbx.test/remote_call.htm?user=" + std::to_string(account) + "&dest=" +
              text_of(number))
                 .c_str());
}

TEST_F(mail_template, click_to_dial_links_name_their_images) {
  click_to_dial_link_source = test_link;
  // The link needs an account, and its row number becomes the user parameter in the URL.
  int account = users.new_row(false);
  mail_variables v = {{"user", str(account, 0)}, {"number", "+4930123"}};
  EXPECT_EQ(expand("{ssi c2d number}", v),
            "<a href=\"http://pbx.test/remote_call.htm?user=" + std::to_string(account) +
                "&#38;dest=+4930123\">+4930123</a>");
  // The first image name goes inside the dial link, the second into an address book link built
  // from the origin of the dial URL, which is why ":80" appears there.
  std::string with_images = expand("{ssi c2d number dial book}", v);
  EXPECT_NE(with_images.find("<img src=\"cid:dial\"></a><a href=\"http://pbx.test:80/"
                             "usr_adrbook.htm?first=&last=&number=&speed=&cmc=&addadrbook=Create\">"
                             "<img src=\"cid:book\"></a>"),
            std::string::npos)
      << with_images;
  // Expansion leaves the names of the images it used in the map, so the caller knows which cid
  // references the HTML contains.
  EXPECT_EQ(text_of(v["images"]), "dial book");
  // User 0 gets the escaped number without a link, whereas a missing user variable yields nothing
  // at all.
  mail_variables nobody = {{"user", "0"}, {"number", "1<2"}};
  EXPECT_EQ(expand("{ssi c2d number}|{ssi c2dcode number}", nobody), "1&#60;2|1&#60;2");
  mail_variables no_user = {{"number", "12"}};
  EXPECT_EQ(expand("{ssi c2d number}|{ssi c2dcode number}", no_user), "|");
  // The hook is global and would otherwise still be set for later tests.
  click_to_dial_link_source = nullptr;
}

TEST_F(mail_template, templates_come_from_the_domain_then_all_domains_then_files) {
  // The reader answers with an empty string for other names, which is how a missing file looks to
  // the loader.
  web_file_reader = [](str const& name) {
    return name == "email_test.htm" ? str("<title>file</title>") : str();
  };
  EXPECT_EQ(text_of(load_mail_template(3, "email_test.htm")), "<title>file</title>");
  // A row without a domain serves all domains and already wins over the file.
  int all = email_templates.new_row(false);
  email_templates.set(all, str("name"), str("email_test.htm"));
  email_templates.set(all, str("content"), str("all domains"));
  EXPECT_EQ(text_of(load_mail_template(3, "email_test.htm")), "all domains");
  // The more specific row wins although it was added later, and only for domain 3. Domain 4 still
  // gets the general text.
  int own = email_templates.new_row(false);
  email_templates.set(own, str("name"), str("email_test.htm"));
  email_templates.set(own, str("domain"), str("3"));
  email_templates.set(own, str("content"), str("domain three"));
  EXPECT_EQ(text_of(load_mail_template(3, "email_test.htm")), "domain three");
  EXPECT_EQ(text_of(load_mail_template(4, "email_test.htm")), "all domains");
  EXPECT_EQ(text_of(load_mail_template(4, "email_none.htm")), "");
  web_file_reader = nullptr;
}

TEST_F(mail_template, the_status_page_shows_the_delivery_counters) {
  load_dictionary_text("Section\tItem\ten\nstatus.htm\tSent\tsent:\n\tFailed\tfailed:\n"
                       "\tLast\t (last failed)\n");
  // The counters belong to the process, so they are saved here and restored below. The checks
  // between are EXPECTs, which let the test run on to the restore even when one fails.
  int32_t sent = email_sent_count, failed = email_failed_count, last = email_last_failed;
  email_sent_count = 4;
  email_failed_count = 2;
  struct row {
    int last;
    char const* expected;
  } rows[] = {{1, "sent: 4 failed: 2 (last failed)"}, {0, "sent: 4 failed: 2"}};
  for (row const& r : rows) {
    email_last_failed = r.last;
    template_request request;
    // The words after the command name are dictionary items: the label for sent, the label for
    // failed and the suffix shown only while the last delivery failed. The suffix brings its own
    // leading space from the dictionary.
    EXPECT_EQ(command_emailstat(request, "emailstat Sent Failed Last", "status.htm"), 0);
    EXPECT_EQ(text_of(request.output), r.expected);
  }
  email_sent_count = sent;
  email_failed_count = failed;
  email_last_failed = last;
}

}  // namespace

namespace {

// The built-in conference mails with the real dictionary: the invitation gives the four lines
// the calendar entry is made of, the participant list a title (the subject) with the room's
// name escaped, both in English and German, and no tag or dictionary key is left over.
TEST(built_in_conference_mails, read_in_both_languages) {
  ASSERT_FALSE(records_test::enter_fresh_store().empty());
  load_dictionary_text(str(test_support::read_file(
                               test_support::source_path("../web/server/builtin/dict.txt"))
                               .c_str()));
  struct {
    char const* lang;
    char const* invitation;
    char const* participants;
  } const cases[] = {{"en", "SUBJECT: Conference invitation: Board <1>", "Participants of conference"},
                     {"de", "SUBJECT: Einladung zur Konferenz: Board <1>", "Teilnehmer der Konferenz"}};
  for (auto const& c : cases) {
    mail_variables v = {{"name", "Board <1>"}, {"room", "Blue"}, {"number", "801"},
                        {"pin", "4711"},       {"role", "moderator"}, {"lang", c.lang}};
    std::string invitation = text_of(expand_mail_template(
        load_mail_template(0, str("email_conference.txt")), v, str("email_conference.txt")));
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix. The name keeps its raw "<1>" because the invitation is plain text.
    EXPECT_EQ(invitation.rfind(c.invitation, 0), 0u) << invitation;
    // The leading line breaks make sure that these keys begin a line, as a calendar parser needs.
    // The one after the summary shows that nothing follows the name.
    for (char const* line : {"\nSUMMARY: Board <1>\n", "\nDESCRIPTION: ", "801", "4711", "\nLOCATION: "})
      EXPECT_NE(invitation.find(line), std::string::npos) << line << "\n" << invitation;
    // Neither the values nor the finished text use braces, so one left over means a tag was not
    // expanded.
    EXPECT_EQ(invitation.find('{'), std::string::npos) << invitation;
    // The participants are passed as finished table rows and must arrive unescaped, while the
    // conference name in the title is escaped.
    mail_variables w = {{"conference", "Board <1>"}, {"participants", "<tr><td>x</td></tr>"},
                        {"user", "7"},               {"lang", c.lang}};
    std::string list = text_of(expand_mail_template(
        load_mail_template(0, str("email_confstat.htm")), w, str("email_confstat.htm")));
    EXPECT_NE(list.find(std::string("<title>") + c.participants + " Board &#60;1&#62;</title>"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("<tr><td>x</td></tr>"), std::string::npos) << list;
    EXPECT_EQ(list.find('{'), std::string::npos) << list;
  }
}

}  // namespace
