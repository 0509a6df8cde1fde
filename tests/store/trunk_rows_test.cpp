// Trunk rows from requests and forms, their identifiers, and the bus bodies that tell the
// server half about them.
#include "store/trunk_rows.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "store/account_admin.h"
#include "store/dial_plan_rows.h"
#include "store/domain_admin.h"
#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::sent_bodies;
using store_test::text_of;

namespace {

// Fixture with one domain that has two names. Tests save trunks into it through save() and read
// the bus messages this causes from sent_bodies().
class trunk_rows : public store_test::admin_store {
protected:
  // Row of the domain the trunks belong to; SetUp fails if it stays 0.
  int d = 0;
  void SetUp() override {
    admin_store::SetUp();
    web_session session = admin_in(0);
    d = create_domain(session, s("example.com"), s("sip.example.com"));
    ASSERT_NE(d, 0);
    start_trunks();
    // Drops whatever the setup itself sent, so that tests can count messages from zero.
    sent_bodies().clear();
  }
  // Creates a trunk, or updates the one whose id is in the "trunk" field, and returns its id, or 0
  // when refused. Each call uses a new session, so variables of an earlier refusal cannot leak
  // into the next check; `out` receives the session for reading them.
  int save(std::map<str, str> fields, web_session* out = nullptr) {
    web_session session = admin_in(d);
    int id = create_trunk(session, fields);
    if (out != nullptr) *out = session;
    return id;
  }
};

// The text of each child element of the body's root, read by libxml2.
std::map<std::string, std::string> parse_body(std::string const& body) {
  // The wrapper declares the `sns` prefix, which a body may use without declaring it, so that the
  // body parses on its own.
  std::string doc = "<m xmlns:sns=\"urn:bus\">" + body + "</m>";
  xmlDocPtr x = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "body.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::map<std::string, std::string> out;
  // A body that is not well-formed gives an empty map, so a missing escape shows up as failed
  // comparisons of the fields.
  if (x == nullptr) return out;
  xmlNodePtr root = xmlDocGetRootElement(x)->children;
  // The message's own element name is stored under "@", which cannot clash with a child because no
  // XML element can have that name.
  out["@"] = reinterpret_cast<char const*>(root->name);
  for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
    // Skips text between the elements, such as white space.
    if (c->type != XML_ELEMENT_NODE) continue;
    // The content comes back with its entities resolved, so tests compare plain values: "A&amp;B"
    // in the body reads as "A&B". The copy belongs to the caller and is freed below.
    xmlChar* text = xmlNodeGetContent(c);
    out[reinterpret_cast<char const*>(c->name)] = reinterpret_cast<char const*>(text);
    xmlFree(text);
  }
  xmlFreeDoc(x);
  return out;
}

// "urn:uuid:" and 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_v4_urn(std::string const& u) {
  std::string const prefix = "urn:uuid:";
  if (u.size() != prefix.size() + 36 || u.compare(0, prefix.size(), prefix) != 0) return false;
  std::string id = u.substr(prefix.size());
  for (size_t i = 0; i < id.size(); i++) {
    // The dashes follow 8, 4, 4 and 4 digits, which puts them at 8, 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, whose
  // top two bits must be 10, leaving 8, 9, a or b.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

}  // namespace

TEST_F(trunk_rows, new_trunk_gets_a_random_version_4_uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string u = text_of(new_urn_uuid());
    EXPECT_TRUE(is_v4_urn(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
  int t = save({{s("name"), s("provider")}});
  std::string uuid = cell(trunks, t, "uuid");
  EXPECT_TRUE(is_v4_urn(uuid));
  // Passing the trunk's id makes this an update: the name changes, but the uuid has to survive.
  save({{s("name"), s("renamed")}, {s("trunk"), str(t, 0)}});
  EXPECT_EQ(cell(trunks, t, "uuid"), uuid);
}

TEST_F(trunk_rows, checks_names_within_the_domain) {
  struct case_ {
    char const* name;
    bool ok;
    char const* variable;
  };
  // The order matters. The first case creates the trunk, with its outer white space trimmed, and
  // the last one collides with that trimmed name.
  case_ const cases[] = {
      {"  Provider 1.a+b_c-d \t", true, ""},
      {"bad#name", false, "dom_name"},
      {"   ", false, "dom_name"},
      {"Provider 1.a+b_c-d", false, "dom_exists"},
  };
  for (auto const& c : cases) {
    web_session session;
    int id = save({{s("name"), s(c.name)}}, &session);
    EXPECT_EQ(id != 0, c.ok) << c.name;
    // An empty variable name marks a case that expects no error variable.
    if (*c.variable != 0) {
      EXPECT_EQ(var(session, c.variable), "true") << c.name;
    }
  }
  EXPECT_EQ(trunks.size(), 1);
  EXPECT_EQ(cell(trunks, trunks.first_row(), "name"), "Provider 1.a+b_c-d");
  // Names are unique per domain only, so the same name is accepted in a second domain.
  web_session other = admin_in(0);
  int d2 = create_domain(other, s("other.com"), s(""));
  web_session in_d2 = admin_in(d2);
  std::map<str, str> f{{s("name"), s("Provider 1.a+b_c-d")}};
  EXPECT_NE(create_trunk(in_d2, f), 0);
}

TEST_F(trunk_rows, update_keeps_own_name_and_refuses_another_trunks) {
  int a = save({{s("name"), s("a")}});
  int b = save({{s("name"), s("b")}});
  // The check for duplicates must leave out the trunk being updated, or saving it without a new
  // name would fail.
  EXPECT_EQ(save({{s("name"), s("a")}, {s("trunk"), str(a, 0)}}), a);
  web_session session;
  EXPECT_EQ(save({{s("name"), s("a")}, {s("trunk"), str(b, 0)}}, &session), 0);
  EXPECT_EQ(var(session, "dom_exists"), "true");
  // An id that names no trunk is refused; it does not fall back to creating a new one.
  EXPECT_EQ(save({{s("name"), s("c")}, {s("trunk"), s("abc")}}), 0);
}

TEST_F(trunk_rows, every_change_sends_exactly_one_escaped_setup) {
  int t = save({{s("name"), s("A.B")},
                {s("reg_display"), s("A&B <x>")},
                {s("reg_registrar"), s("sip.example.net more text")},
                {s("reg_pass"), s("p\"w'&<")},
                {s("dtmf"), s("rfc</DTMF><x>")},
                {s("dir"), s("in&out")},
                {s("reg_account"), s("acct")}});
  // One message for the whole save, however many fields it sets.
  ASSERT_EQ(sent_bodies().size(), 1u);
  auto v = parse_body(sent_bodies()[0]);
  EXPECT_EQ(v["@"], "SetupTrunk");
  EXPECT_EQ(v["Name"], std::to_string(t));
  EXPECT_EQ(v["TrunkName"], "A.B");
  EXPECT_EQ(v["DisplayName"], "A&B <x>");
  // Only the part before the first blank of the registrar is sent.
  EXPECT_EQ(v["Registrar"], "sip.example.net");
  EXPECT_EQ(v["Password"], "p\"w'&<");
  EXPECT_EQ(v["DTMF"], "rfc</DTMF><x>");
  EXPECT_EQ(v["Direction"], "in&out");
  EXPECT_EQ(v["Account"], "acct");
  EXPECT_EQ(v["Domains"], "example.com sip.example.com");
  // These two elements are left out altogether when unset, whereas CountryCode is present although
  // this test sets none.
  EXPECT_EQ(v.count("Ring180"), 0u);
  EXPECT_EQ(v.count("ProxyRequire"), 0u);
  EXPECT_EQ(v.count("CountryCode"), 1u);
  sent_bodies().clear();
  save({{s("name"), s("A.B")},
        {s("trunk"), str(t, 0)},
        {s("type"), s("gateway")},
        {s("reg_account"), s("acct")}});
  ASSERT_EQ(sent_bodies().size(), 1u);
  // For a trunk of type "gateway" the account goes out empty, even though the request carries one.
  EXPECT_EQ(parse_body(sent_bodies()[0])["Account"], "");
  sent_bodies().clear();
  // The row is removed directly and not through delete_trunk, so the delete message has to follow
  // from the removal itself.
  trunks.remove_row(t);
  ASSERT_EQ(sent_bodies().size(), 1u);
  auto del = parse_body(sent_bodies()[0]);
  EXPECT_EQ(del["@"], "DeleteTrunk");
  EXPECT_EQ(del["Name"], std::to_string(t));
}

TEST_F(trunk_rows, sends_global_dids_and_area_code_without_its_zero) {
  web_session session = admin_in(d);
  // The account has one global number and one short one, to show which of them reach the DID
  // field.
  ASSERT_NE(create_user(session, {s("+4930100"), s("200")}, s("extensions")), 0);
  struct case_ {
    char const* country;
    char const* area;
    char const* did;
    char const* sent_area;
  };
  // With a country code set, only the number starting with "+" is sent; without one, "200" goes
  // out too. A single leading zero of the area code is dropped: "0301" becomes "301", "00" becomes
  // "0", and "30" stays.
  case_ const cases[] = {
      {"49", "0301", "+4930100", "301"},
      {"", "30", "+4930100 200", "30"},
      {"1", "00", "+4930100", "0"},
  };
  int t = save({{s("name"), s("t")}});
  for (auto const& c : cases) {
    domains.set(d, s("country_code"), s(c.country));
    domains.set(d, s("area_code"), s(c.area), true);
    // Cleared after the domain's cells are set, so that the count below covers sync_trunk alone.
    sent_bodies().clear();
    sync_trunk(t);
    ASSERT_EQ(sent_bodies().size(), 1u);
    auto v = parse_body(sent_bodies()[0]);
    EXPECT_EQ(v["DID"], c.did) << sent_bodies()[0];
    EXPECT_EQ(v["AreaCode"], c.sent_area) << c.area;
    EXPECT_EQ(v["CountryCode"], c.country);
  }
}

TEST_F(trunk_rows, form_password_changes_only_when_both_fields_agree) {
  web_session session = admin_in(d);
  // The form is passed to each call again. The first call stores the new trunk's id in it, which
  // turns the later calls into updates of the same trunk.
  std::map<str, str> form{{s("name"), s("t")}, {s("pass1"), s("one")}, {s("pass2"), s("one")}};
  create_trunk_from_form(session, form);
  int t = form[s("trunk")].to_int();
  ASSERT_NE(t, 0);
  EXPECT_EQ(cell(trunks, t, "reg_pass"), "one");
  // Only one field changes, so the two disagree and the stored password must stay "one".
  form[s("pass1")] = s("two");
  create_trunk_from_form(session, form);
  EXPECT_EQ(cell(trunks, t, "reg_pass"), "one");
  // Two empty fields agree as well, and this clears the password.
  form[s("pass1")] = s("");
  form[s("pass2")] = s("");
  create_trunk_from_form(session, form);
  EXPECT_EQ(cell(trunks, t, "reg_pass"), "");
}

TEST_F(trunk_rows, co_lines_follow_the_list) {
  // Entries are separated by blanks, and the text after a colon is the line's type. Each line gets
  // an account and a row in `colines`.
  std::map<str, str> f{
      {s("name"), s("t")}, {s("co_lines"), s("line1:a line2")}, {s("dialog_permission"), s("all")}};
  int t = save(f);
  ASSERT_NE(t, 0);
  EXPECT_EQ(colines.count(s("trunk"), str(t, 0)), 2);
  int line1 = find_user(d, s("line1"));
  ASSERT_NE(line1, 0);
  EXPECT_EQ(cell(users, line1, "type"), "colines");
  EXPECT_EQ(cell(users, line1, "dialog_subscribe"), "all");
  // The account's "id" cell holds the row of its line in `colines`.
  EXPECT_EQ(cell(colines, users.get(line1, s("id")).to_int(), "type"), "a");
  // The new list replaces the old one: line2 goes together with its account, while line1 keeps its
  // account row and takes the new type.
  f[s("co_lines")] = s("line1:b");
  f[s("trunk")] = str(t, 0);
  save(f);
  EXPECT_EQ(colines.count(s("trunk"), str(t, 0)), 1);
  EXPECT_EQ(find_user(d, s("line2")), 0);
  EXPECT_EQ(cell(colines, users.get(line1, s("id")).to_int(), "type"), "b");
  // Deleting the trunk also removes the accounts of its lines.
  EXPECT_TRUE(delete_trunk(t));
  EXPECT_EQ(find_user(d, s("line1")), 0);
  EXPECT_FALSE(trunks.has_row(t));
}

// Creating the CO-line accounts used to send the domain's trunks again for every new line.
TEST_F(trunk_rows, new_trunk_with_co_lines_sends_one_setup) {
  // A second trunk in the same domain, whose DID list changes too when the new lines appear.
  int other = save({{s("name"), s("other")}});
  sent_bodies().clear();
  int t = save({{s("name"), s("t")}, {s("co_lines"), s("line1 line2 line3")}});
  ASSERT_NE(t, 0);
  std::map<std::string, int> setups;  // trunk id -> SetupTrunk bodies
  std::string did;
  for (auto const& body : sent_bodies()) {
    auto fields = parse_body(body);
    ASSERT_EQ(fields["@"], "SetupTrunk") << body;
    setups[fields["Name"]]++;
    if (fields["Name"] == std::to_string(t)) did = fields["DID"];
  }
  EXPECT_EQ(setups[std::to_string(t)], 1);
  EXPECT_EQ(did, "line1 line2 line3");  // the one message already knows the new lines
  // The domain's other trunk learns the new numbers once.
  EXPECT_EQ(setups[std::to_string(other)], 1);
  // Exactly these two trunks, so no message went out under another id.
  EXPECT_EQ(setups.size(), 2u);
  // Saving again with the same lines changes no account: one message for the trunk alone.
  sent_bodies().clear();
  save({{s("name"), s("t")}, {s("trunk"), str(t, 0)}, {s("co_lines"), s("line1 line2 line3")}});
  EXPECT_EQ(sent_bodies().size(), 1u);
}
