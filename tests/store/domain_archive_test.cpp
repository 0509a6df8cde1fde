// Domain export and import: a whole domain carried into a new one, and hostile archives.
#include "store/domain_archive.h"

#include <libxml/parser.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/file.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/dial_plan_rows.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/tar_archive.h"
#include "store/trunk_rows.h"
#include "tests/store/admin_fixture.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Exports a filled domain to a tar archive, imports it into a second one and compares the two,
// then feeds import hand-written archives that are damaged, misleading or partly unusable. An
// archive holds domain.xml followed by numbered members with the contents of files, and columns in
// the document name a member instead of a path. Row numbers differ between the domains, so the
// tests find imported rows by name and check that references were turned into the new numbers.
// Domain a is the source and b the target in these tests, and both live in the same global tables.
std::string read(std::string const& path) { return test_support::read_file(path); }

class domain_archive : public store_test::admin_store {
protected:
  int a = 0;  // the exported domain
  int b = 0;  // a second, new domain

  void SetUp() override {
    admin_store::SetUp();
    a = new_domain("a.example");
    b = new_domain("b.example");
  }
  static int new_domain(char const* name) {
    web_session session = admin_in(0);
    int d = create_domain(session, s(name), s(""));
    EXPECT_NE(d, 0);
    return d;
  }
  // Creates the user and then a row in the table that its type names, such as hunts, and links the
  // two through the "id" cell. The first name given becomes the one the account is looked up by in
  // these tests.
  static int account(int domain, std::vector<str> const& names, char const* type) {
    web_session session = admin_in(domain);
    int u = create_user(session, names, s(type));
    EXPECT_NE(u, 0);
    // Without this, a refused account would lead to a link being written for user 0.
    if (u == 0) return 0;
    int r = find_table(s(type)).new_row(false);
    users.set(u, s("id"), str(r, 0), true);
    return u;
  }
  // The row number inside the table of the account's type, not in users. The same number may occur
  // in several type tables, so it has a meaning only together with the type.
  static int type_row(int u) { return users.get(u, s("id")).to_int(); }
  static void set_type(int u, char const* column, std::string const& value) {
    find_table(users.get(u, s("type"))).set(type_row(u), s(column), s(value), true);
  }
  static std::string type_cell(int u, char const* column) {
    return text_of(find_table(users.get(u, s("type"))).get(type_row(u), s(column)));
  }
  // name=display pairs of the account's names, sorted.
  static std::vector<std::string> names_of(int u) {
    std::vector<std::string> out;
    for (int r : user_alias.select(s("user"), str(u, 0), no_limit, 0, false))
      out.push_back(text_of(user_alias.get(r, s("name"))) + "=" +
                    text_of(user_alias.get(r, s("display"))));
    // Sorted so that two accounts can be compared place by place, whatever order their alias rows
    // were added in.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Builds an archive by hand with the document as the first member. Files follow in the order
  // given, and the names are taken as they are, so a test can pass in one like "../evil".
  static str archive_of(std::string const& document,
                        std::vector<std::pair<std::string, std::string>> const& files = {}) {
    tar_archive archive;
    EXPECT_TRUE(tar_add_file(archive, s("domain.xml"), s(document)));
    for (auto const& [name, content] : files)
      EXPECT_TRUE(tar_add_file(archive, s(name), str(content.data(), int32_t(content.size()))));
    return tar_finish(archive);
  }
  // Everything the round trip should carry, in domain a.
  struct source {
    int trunk, plan, ext, att, hunt, coline, list;
  };
  // Trunk and plan are made before the accounts because the later rows store their numbers. The
  // values are picked to be awkward: quotes and angle brackets, state that must not travel, and
  // references that must be renumbered.
  source fill_domain() {
    source src{};
    std::map<str, str> trunk{{s("name"), s("Main Line")},
                             {s("reg_user"), s("4930")},
                             {s("reg_display"), s("A & B <office>")}};
    web_session ts = admin_in(a);
    src.trunk = create_trunk(ts, trunk);
    // Live state of the trunk; the round trip expects this cell to be empty in the copy.
    trunks.set(src.trunk, s("status"), s("200"), true);
    web_session ps = admin_in(a);
    create_dial_plan(ps, s("plan1"));
    src.plan = dial_plan.find_pair(s("domain"), str(a, 0), s("name"), s("plan1"));
    // Three kinds of route: a real trunk, "0" and empty. The last two are different values and
    // must not be merged or renumbered on import.
    for (char const* t : {"TRUNK", "0", ""}) {
      int e = dial_plan_entry.new_row(false);
      dial_plan_entry.set(e, s("id"), str(src.plan, 0));
      dial_plan_entry.set(e, s("pattern"), s("9*"));
      // The first letter tells the placeholder from the literal values. For the empty text *t is
      // the closing zero byte, so it falls to s(t) as well.
      dial_plan_entry.set(e, s("trunk"), *t == 'T' ? str(src.trunk, 0) : s(t), true);
    }
    domains.set(a, s("default_dialplan"), str(src.plan, 0), true);
    int book = adrbook.new_row(false);
    adrbook.set(book, s("domain"), str(a, 0));
    adrbook.set(book, s("name"), s("Pizza"));
    adrbook.set(book, s("number"), s("5551234"), true);

    // The second number has a blank in it, which matters in the document, where the displays of an
    // account are written in one list separated by blanks.
    src.ext = account(a, {s("40"), s("alice"), s("030-1234"), s("030 5678")}, "extensions");
    users.set(src.ext, s("dial_plan"), str(src.plan, 0), true);
    users.set(src.ext, s("epid"), s("0123456789"), true);
    set_type(src.ext, "first_name", "Al \"Ice\" <&>");
    set_type(src.ext, "password", "secret");
    set_type(src.ext, "dnd", "true");
    set_type(src.ext, "lang_web", "de");
    // Names the source domain inside a plain text cell. Import is expected to leave it as it
    // stands, since the comparison of type rows does not exempt this column.
    set_type(src.ext, "cfb", "sip:voicemail@a.example");
    set_type(src.ext, "name_use", "true");
    std::string ids = std::to_string(src.ext);
    put_file("recordings/name" + ids + ".wav", "NAME");
    put_file("recordings/personal" + ids + "-x.wav", "GREETING X");
    put_file("recordings/personal" + ids + "-y.wav", "GREETING Y");
    // The list holds the endings of the greeting files, and "personal" holds the full path of the
    // one in use, here the second.
    set_type(src.ext, "personal_greetings", "x y");
    set_type(src.ext, "personal", "recordings/personal" + ids + "-y.wav");
    put_file("recordings/m1.wav", "MESSAGE");
    int m = messages.new_row(false);
    messages.set(m, s("user"), str(src.ext, 0));
    messages.set(m, s("from"), s("Bob"));
    messages.set(m, s("filename"), s("recordings/m1.wav"), true);
    // An entry with a user belongs to that account's own address book; "Pizza" above has no user
    // and belongs to the domain.
    int pb = adrbook.new_row(false);
    adrbook.set(pb, s("domain"), str(a, 0));
    adrbook.set(pb, s("user"), str(src.ext, 0));
    adrbook.set(pb, s("name"), s("Mum"));
    adrbook.set(pb, s("number"), s("5559876"), true);

    src.att = account(a, {s("50")}, "attendants");
    put_file("recordings/att-old.wav", "WELCOME");
    set_type(src.att, "wavfile", "recordings/att-old.wav");
    set_type(src.att, "display", "Reception");
    set_type(src.att, "timeout", "5");
    src.hunt = account(a, {s("60")}, "hunts");
    set_type(src.hunt, "display", "Sales");
    // Numbers in a hunt stage are text, not row references. There is no account 41 in this domain,
    // and the cell must still come across whole.
    set_type(src.hunt, "st1_ext", "40 41");
    // Makes the account line1 on this trunk; the part after the colon ends up in its "type" cell,
    // as the round trip checks.
    set_trunk_co_lines(src.trunk, s("line1:x"), s(""));
    src.coline = find_user(a, s("line1"));

    src.list = button_lists.new_row(false);
    button_lists.set(src.list, s("domain"), str(a, 0));
    button_lists.set(src.list, s("name"), s("keys"), true);
    // One key points at the extension and one at 999, which is no account of this domain, so both
    // a kept and a lost reference are covered.
    for (int who : {src.ext, 999}) {
      int key = buttons.new_row(false);
      buttons.set(key, s("profile"), str(src.list, 0));
      buttons.set(key, s("parameter"), s("40"));
      buttons.set(key, s("user"), str(who, 0), true);
    }
    return src;
  }
};

TEST_F(domain_archive, round_trip_reproduces_rows_and_files) {
  source src = fill_domain();
  str archive = export_domain(a);
  ASSERT_FALSE(archive.is_empty());
  ASSERT_TRUE(import_domain(b, archive));

  EXPECT_EQ(cell(domains, b, "name"), "b.example");
  EXPECT_EQ(text_of(domain_alias_names(b)), "b.example");
  // Accounts: same names with their displays, same type rows, files copied under new paths.
  for (int u : {src.ext, src.att, src.hunt, src.coline}) {
    // Accounts are paired by name, as the copy has a row number of its own.
    int v = find_user(b, user_name(u));
    ASSERT_NE(v, 0) << text_of(user_name(u));
    EXPECT_EQ(names_of(v).size(), names_of(u).size());
    for (size_t i = 0; i < names_of(u).size(); i++) EXPECT_EQ(names_of(v)[i], names_of(u)[i]);
    EXPECT_EQ(cell(users, v, "type"), cell(users, u, "type"));
    EXPECT_EQ(cell(users, v, "domain"), std::to_string(b));
    EXPECT_NE(type_row(v), 0);
  }
  // Every other cell of the type rows comes across unchanged.
  std::set<std::string> const moved = {"name_use", "personal", "personal_greetings",
                                       "wavfile",  "trunk",    "dnd"};
  for (int u : {src.ext, src.att, src.hunt, src.coline}) {
    int v = find_user(b, user_name(u));
    table& t = find_table(users.get(u, s("type")));
    std::map<str, str> before, after;
    t.get_row(type_row(u), before);
    t.get_row(type_row(v), after);
    for (auto const& [column, value] : before) {
      if (moved.count(text_of(column)) != 0) continue;
      // If a column is missing in the copy, after[column] yields an empty text, so a cell that was
      // empty in the source may be left out without failing.
      EXPECT_EQ(text_of(after[column]), text_of(value)) << text_of(column);
    }
  }
  int ext = find_user(b, s("40"));
  std::string ids = std::to_string(ext);
  EXPECT_EQ(type_cell(ext, "first_name"), "Al \"Ice\" <&>");
  EXPECT_EQ(type_cell(ext, "password"), "secret");
  EXPECT_EQ(type_cell(ext, "dnd"), "");  // state, not configuration
  EXPECT_EQ(type_cell(ext, "name_use"), "true");
  EXPECT_EQ(read("recordings/name" + ids + ".wav"), "NAME");
  // The endings are replaced by positions: x becomes 1 and y becomes 2. The greeting in use was y,
  // so "personal" has to end in -2.wav.
  EXPECT_EQ(type_cell(ext, "personal_greetings"), "1 2");
  EXPECT_EQ(type_cell(ext, "personal"), "recordings/personal" + ids + "-2.wav");
  EXPECT_EQ(read("recordings/personal" + ids + "-1.wav"), "GREETING X");
  EXPECT_EQ(read("recordings/personal" + ids + "-2.wav"), "GREETING Y");
  // The EPID is unique: the source account still holds it.
  EXPECT_EQ(cell(users, ext, "epid"), "");
  int m = messages.find(s("user"), str(ext, 0));
  ASSERT_NE(m, 0);
  EXPECT_EQ(cell(messages, m, "from"), "Bob");
  EXPECT_EQ(read(cell(messages, m, "filename")), "MESSAGE");
  int pb = adrbook.find(s("user"), str(ext, 0));
  EXPECT_EQ(cell(adrbook, pb, "name"), "Mum");
  EXPECT_EQ(cell(adrbook, pb, "domain"), std::to_string(b));
  // Asking for an empty user finds the domain's own entry and passes over entries that belong to
  // an account.
  int book = adrbook.find_triple(s("domain"), str(b, 0), s("user"), s(""), s("name"), s("Pizza"));
  EXPECT_EQ(cell(adrbook, book, "number"), "5551234");
  int att = find_user(b, s("50"));
  EXPECT_EQ(type_cell(att, "display"), "Reception");
  // The new path is built from the type and the new user number; the old name att-old.wav plays no
  // part.
  EXPECT_EQ(type_cell(att, "wavfile"), "recordings/att" + std::to_string(att) + ".wav");
  EXPECT_EQ(read(type_cell(att, "wavfile")), "WELCOME");
  EXPECT_EQ(type_cell(find_user(b, s("60")), "display"), "Sales");

  // References point at the new rows.
  int trunk = trunks.find_pair(s("domain"), str(b, 0), s("name"), s("Main Line"));
  ASSERT_NE(trunk, 0);
  EXPECT_EQ(cell(trunks, trunk, "reg_display"), "A & B <office>");
  // Identity and status belong to the source trunk, so the copy starts without them.
  EXPECT_EQ(cell(trunks, trunk, "uuid"), "");
  EXPECT_EQ(cell(trunks, trunk, "status"), "");
  int plan = dial_plan.find_pair(s("domain"), str(b, 0), s("name"), s("plan1"));
  ASSERT_NE(plan, 0);
  EXPECT_EQ(cell(domains, b, "default_dialplan"), std::to_string(plan));
  EXPECT_EQ(cell(users, ext, "dial_plan"), std::to_string(plan));
  std::vector<std::string> routes;
  for (int e : dial_plan_entry.select(s("id"), str(plan, 0), no_limit, 0, false))
    routes.push_back(cell(dial_plan_entry, e, "trunk"));
  // Order counts as well as value: the first route was renumbered to the new trunk, and "0" and
  // empty stayed apart.
  EXPECT_EQ(routes, (std::vector<std::string>{std::to_string(trunk), "0", ""}));
  EXPECT_EQ(type_cell(find_user(b, s("line1")), "trunk"), std::to_string(trunk));
  EXPECT_EQ(type_cell(find_user(b, s("line1")), "type"), "x");
  int list = button_lists.find(s("domain"), str(b, 0));
  ASSERT_NE(list, 0);
  std::vector<std::string> keys;
  for (int k : buttons.select(s("profile"), str(list, 0), no_limit, 0, false))
    keys.push_back(cell(buttons, k, "user"));
  // The key that pointed at 999 is kept, but with an empty user, as there is no account to map the
  // number to.
  EXPECT_EQ(keys, (std::vector<std::string>{std::to_string(ext), ""}));
  // The source domain is untouched.
  EXPECT_EQ(cell(domains, a, "name"), "a.example");
  EXPECT_EQ(cell(users, src.ext, "epid"), "0123456789");
}

TEST_F(domain_archive, document_is_well_formed_and_escaped) {
  fill_domain();
  member_map files;
  str document = export_domain_document(a, files);
  std::string text = text_of(document);
  // A real XML parser decides whether the document is well formed. The flags keep it off the
  // network and stop it from printing errors, so the document itself is shown on failure.
  xmlDocPtr x = xmlReadMemory(text.data(), int(text.size()), "domain.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(x, nullptr) << text;
  if (x != nullptr) xmlFreeDoc(x);
  // rfind with start position 0 can match at the very beginning alone, so this tests for a prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\r\n<domain><domains>", 0), 0u);
  // Blanks separate the displays in this list, so a blank inside a display is written as &#32;.
  // Otherwise "030 5678" would be read back as two entries.
  EXPECT_NE(text.find("<ad>alice 030-1234 030&#32;5678</ad>"), std::string::npos) << text;
  for (char const* absent : {"<uuid>", "<status>", "<minor>", "<dnd>", "<pbody>"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // Recorded name 1, greetings 2 and 3, message 4, prompt 5.
  EXPECT_EQ(files.size(), 5u);
  EXPECT_NE(text.find("<name_use>1</name_use>"), std::string::npos);
  // The greeting in use is y, the second of the two, so it repeats member number 3 instead of
  // adding the file a second time.
  EXPECT_NE(text.find("<personal>3</personal><personal_greetings>2 3</personal_greetings>"),
            std::string::npos);
}

TEST_F(domain_archive, members_follow_document_in_name_order) {
  int u = account(a, {s("70")}, "acds");
  // Ten prompts here and one below make eleven members. More than nine are needed for text order
  // and number order to differ.
  for (int i = 0; i < 10; i++) {
    std::string path = "recordings/q" + std::to_string(i) + ".wav";
    put_file(path, "q");
    set_type(u, ("wavfile" + std::to_string(i)).c_str(), path);
  }
  int v = account(a, {s("71")}, "ivrnodes");
  put_file("recordings/ivr.wav", "i");
  set_type(v, "wavfile", "recordings/ivr.wav");
  std::vector<tar_member> members;
  str reason;
  ASSERT_TRUE(tar_read(export_domain(a), members, reason));
  std::vector<std::string> names;
  for (auto const& m : members) names.push_back(text_of(m.name));
  // Members are sorted as text, so "10" and "11" come before "2". The document stands outside that
  // order and is first.
  EXPECT_EQ(names, (std::vector<std::string>{"domain.xml", "1", "10", "11", "2", "3", "4", "5", "6",
                                             "7", "8", "9"}));
}

TEST_F(domain_archive, missing_files_leave_columns_out) {
  int u = account(a, {s("40")}, "extensions");
  // The flag is set without a file behind it. The export goes by the file and leaves the column
  // out.
  set_type(u, "name_use", "true");  // no recorded-name file
  int m = messages.new_row(false);
  messages.set(m, s("user"), str(u, 0));
  // A message is treated differently: its row is worth keeping without the sound, so it still gets
  // a member number.
  messages.set(m, s("filename"), s("recordings/gone.wav"), true);
  member_map files;
  std::string text = text_of(export_domain_document(a, files));
  EXPECT_EQ(text.find("<name_use>"), std::string::npos);
  EXPECT_NE(text.find("<filename>1</filename>"), std::string::npos);
  // Asserted before the lookup, so that the empty value below means an empty member and not a
  // missing one.
  ASSERT_EQ(files.count(s("1")), 1u);
  EXPECT_TRUE(files[s("1")].is_empty());
}

// File columns naming no member, or naming a path, must not survive as paths.
TEST_F(domain_archive, file_columns_without_member_are_cleared) {
  std::string doc =
      "<?xml version=\"1.0\"?>\r\n<domain>"
      "<users><type>attendants</type><primary>50</primary><pd>50</pd>"
      "<body><wavfile>../../etc/passwd</wavfile><wf1>7</wf1><wf2>2</wf2><wf3>../evil</wf3></body></"
      "users>"
      "<users><type>extensions</type><primary>40</primary><pd>40</pd>"
      "<body><name_use>9</name_use><personal_greetings>2 5 3</personal_greetings>"
      "<personal>3</personal><messages><filename>4</filename></messages></body></users>"
      "</domain>";
  // Member names are only keys: one named like a path is written to our own path.
  str archive = archive_of(doc, {{"2", "TWO"}, {"3", "THREE"}, {"4", ""}, {"../evil", "EVIL"}});
  ASSERT_TRUE(import_domain(b, archive));
  int att = find_user(b, s("50"));
  ASSERT_NE(att, 0);
  EXPECT_EQ(type_cell(att, "wavfile"), "");
  // The number 7 looks like a valid reference but names no member, so the cell is cleared just
  // like the path in wavfile.
  EXPECT_EQ(type_cell(att, "wf1"), "");
  EXPECT_EQ(read(type_cell(att, "wf2")), "TWO");
  // "../evil" is accepted here because a member has exactly that name. The text is used to look it
  // up, and the file is written to a path made from column number 3 and the user number.
  EXPECT_EQ(type_cell(att, "wf3"), "recordings/att3_" + std::to_string(att) + ".wav");
  EXPECT_EQ(read(type_cell(att, "wf3")), "EVIL");
  EXPECT_FALSE(file_exists(s("../evil")));
  int ext = find_user(b, s("40"));
  std::string ids = std::to_string(ext);
  EXPECT_EQ(type_cell(ext, "name_use"), "");
  // Greetings keep their place in the list "2 5 3". The second has no member and drops out, which
  // leaves 1 and 3 rather than 1 and 2.
  EXPECT_EQ(type_cell(ext, "personal_greetings"), "1 3");
  // "personal" names member 3, the third greeting in the list, so it points at the file ending in
  // -3.wav.
  EXPECT_EQ(type_cell(ext, "personal"), "recordings/personal" + ids + "-3.wav");
  EXPECT_EQ(read("recordings/personal" + ids + "-3.wav"), "THREE");
  int m = messages.find(s("user"), str(ext, 0));
  ASSERT_NE(m, 0);
  // Member 4 is empty, so no file name is stored, but the message row itself is kept.
  EXPECT_EQ(cell(messages, m, "filename"), "");
}

// Archives of older systems carry the alias displays as "sd"; links in an account element
// never reach rows of another domain.
TEST_F(domain_archive, reads_old_display_element_and_ignores_links) {
  int other = account(a, {s("10")}, "hunts");
  std::string doc =
      "<?xml version=\"1.0\"?>\r\n<domain><alias>evil.example</alias>"
      "<users><type>hunts</type><domain>" +
      std::to_string(a) + "</domain><id>" + std::to_string(type_row(other)) +
      "</id><primary>40</primary><pd>40</pd><alias>0301234</alias><sd>030-1234</sd>"
      "<epid>12345</epid><body><display>H</display></body></users></domain>";
  ASSERT_TRUE(import_domain(b, archive_of(doc)));
  int v = find_user(b, s("40"));
  ASSERT_NE(v, 0);
  // The one "sd" entry goes with the one alias; the primary name has its display from "pd".
  EXPECT_EQ(names_of(v), (std::vector<std::string>{"0301234=030-1234", "40=40"}));
  EXPECT_EQ(cell(users, v, "domain"), std::to_string(b));
  EXPECT_NE(type_row(v), type_row(other));
  EXPECT_EQ(cell(users, v, "epid"), "");  // not ten digits
  // The alias element of the document must not give the target domain a further name.
  EXPECT_EQ(domain_of_alias(s("evil.example")), 0);
}

TEST_F(domain_archive, refuses_bad_uploads_without_change) {
  account(b, {s("11")}, "hunts");
  // A tar archive ends with two blocks of 512 zero bytes, so this is a formally complete archive
  // with no members.
  std::string end_blocks(1024, '\0');
  tar_archive other;
  ASSERT_TRUE(tar_add_file(other, s("other.xml"), s("<domain/>")));
  str other_member = tar_finish(other);
  // Imported after all the refusals, to show that they left the domain able to take a proper
  // archive.
  str good = archive_of(
      "<?xml version=\"1.0\"?>\r\n<domain><users><type>hunts</type>"
      "<primary>12</primary><pd>12</pd></users></domain>");
  struct case_ {
    char const* what;
    std::string archive;
  };
  case_ const cases[] = {
      {"not tar", "<html>hello</html>"},
      {"end blocks only", end_blocks},
      {"truncated", text_of(good).substr(0, 700)},
      {"no document", text_of(other_member)},
      {"wrong root", text_of(archive_of("<?xml version=\"1.0\"?>\r\n<config></config>"))},
  };
  int before = users.size();
  for (auto const& c : cases) {
    // Built with an explicit length, because these archives contain zero bytes that would
    // otherwise end the text early.
    str archive(c.archive.data(), int32_t(c.archive.size()));
    EXPECT_FALSE(import_domain(b, archive)) << c.what;
    EXPECT_EQ(users.size(), before) << c.what;
    EXPECT_EQ(cell(domains, b, "name"), "b.example") << c.what;
  }
  EXPECT_TRUE(import_domain(b, good));
  EXPECT_NE(find_user(b, s("12")), 0);
}

TEST_F(domain_archive, refused_account_is_skipped_and_rest_imported) {
  account(b, {s("40")}, "hunts");  // the name is taken in the target domain
  std::string doc =
      "<?xml version=\"1.0\"?>\r\n<domain>"
      "<users><type>hunts</type><primary>40</primary><pd>40</pd><body><display>X</display></body></"
      "users>"
      "<users><type>hunts</type><primary>41</primary><pd>41</pd><body><display>Y</display></body></"
      "users>"
      "<users><type>bogus</type><primary>42</primary><pd>42</pd></users>"
      "</domain>";
  ASSERT_TRUE(import_domain(b, archive_of(doc)));
  // The display stays empty, so the values from the archive were not written into the account that
  // already held the name 40.
  EXPECT_EQ(type_cell(find_user(b, s("40")), "display"), "");
  EXPECT_EQ(type_cell(find_user(b, s("41")), "display"), "Y");
  int bogus = find_user(b, s("42"));
  ASSERT_NE(bogus, 0);
  // An unknown type still gives an account, but there is no table to hold its settings, so it has
  // no type row linked.
  EXPECT_EQ(cell(users, bogus, "id"), "");
}

TEST_F(domain_archive, imported_trunk_sends_one_setup) {
  std::map<str, str> trunk{{s("name"), s("T")}};
  web_session ts = admin_in(a);
  ASSERT_NE(create_trunk(ts, trunk), 0);
  str archive = export_domain(a);
  // Comes before the list of sent bodies is cleared, so that whatever is sent for the trunk of
  // domain a does not count. The import must run after both.
  start_trunks();
  store_test::sent_bodies().clear();
  ASSERT_TRUE(import_domain(b, archive));
  int setups = 0;
  // The comparison adds 1 for a body that contains the element and 0 otherwise, so bodies are
  // counted, not occurrences.
  for (auto const& body : store_test::sent_bodies())
    setups += body.find("<sns:SetupTrunk>") != std::string::npos;
  EXPECT_EQ(setups, 1);
  // A delete message would mean that the trunk was set up and then taken down again while its
  // cells were being filled in.
  for (auto const& body : store_test::sent_bodies())
    EXPECT_EQ(body.find("<sns:DeleteTrunk>"), std::string::npos);
}

}  // namespace
