#include "apps/extcall/trunk_leg_headers.h"

#include <gtest/gtest.h>

#include "apps/extcall/number_formats.h"
#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

class trunk_leg_headers_test : public store_test::admin_store {
protected:
  int domain = 0, alice = 0, bob = 0, trunk = 0;

  void SetUp() override {
    admin_store::SetUp();
    register_number_formats();
    web_session session = admin_in(0);
    domain = create_domain(session, s("a.example"), s(""));
    domains.set(domain, s("country_code"), s("49"));
    domains.set(domain, s("area_code"), s("030"), true);
    alice = account("40");
    bob = account("41");
    trunk = trunks.new_row(false);
    trunks.set(trunk, s("domain"), id_text(domain));
    trunks.set(trunk, s("reg_registrar"), s("sip.provider.example"), true);
  }
  void TearDown() override {
    number_globaliser = nullptr;
    number_display_formatter = nullptr;
    admin_store::TearDown();
  }
  int account(char const* name) {
    web_session session = admin_in(domain);
    int u = create_user(session, {s(name)}, s("extensions"));
    EXPECT_NE(u, 0);
    return u;
  }
  void set(char const* column, char const* value) { trunks.set(trunk, s(column), s(value), true); }
  std::string header(char const* text) {
    return text_of(header_for_trunk(domain, trunk, s(text)));
  }
};

TEST_F(trunk_leg_headers_test, tel_false_sends_headers_as_built) {
  set("tel", "false");
  set("glob", "noplus");
  set("remote_party", "*:123456");
  EXPECT_EQ(header("<sip:+4930123456@gw;user=phone>"), "<sip:+4930123456@gw;user=phone>");
  EXPECT_EQ(header("\"A\" <sip:40@a.example>"), "\"A\" <sip:40@a.example>");
}

TEST_F(trunk_leg_headers_test, telephone_numbers_take_the_trunk_style) {
  set("glob", "noplus");
  EXPECT_EQ(header("<sip:030123456@gw.example;user=phone>"),
            "<sip:4930123456@gw.example;user=phone>");
  set("glob", "plus");
  EXPECT_EQ(header("<sip:+4930123456@gw.example;user=phone>"),
            "<sip:+4930123456@gw.example;user=phone>");
}

TEST_F(trunk_leg_headers_test, remote_party_entries_in_order) {
  set("glob", "plus");
  set("remote_party", "*:0301111 40:0302222");
  EXPECT_EQ(header("<sip:40@a.example>"), "<sip:+49301111@sip.provider.example;user=phone>");
  set("remote_party", "40:0302222 *:0301111");
  EXPECT_EQ(header("<sip:40@a.example>"), "<sip:+49302222@sip.provider.example;user=phone>");
  EXPECT_EQ(header("<sip:41@a.example>"), "<sip:+49301111@sip.provider.example;user=phone>");
}

TEST_F(trunk_leg_headers_test, calling_number_before_a_default_and_prefix) {
  set("glob", "plus");
  set("remote_party", "0309999");
  users.set(alice, s("ani"), s("0304040"), true);
  EXPECT_EQ(header("<sip:40@a.example>"), "<sip:+49304040@sip.provider.example;user=phone>");
  // No calling number and no prefix: the number-less entry.
  EXPECT_EQ(header("<sip:41@a.example>"), "<sip:+49309999@sip.provider.example;user=phone>");
  set("prefix", "03055");
  EXPECT_EQ(header("<sip:41@a.example>"), "<sip:+493055" "41@sip.provider.example;user=phone>");
}

TEST_F(trunk_leg_headers_test, unchanged_without_anything_to_apply) {
  set("reg_registrar", "");
  EXPECT_EQ(header("\"Bob\" <sip:41@a.example>"), "\"Bob\" <sip:41@a.example>");
  EXPECT_EQ(header("<sip:nobody@a.example>"), "<sip:nobody@a.example>");
  set("reg_registrar", "sip.provider.example:5070");
  EXPECT_EQ(header("<sip:41@a.example>"), "<sip:41@sip.provider.example:5070;user=phone>");
}

TEST_F(trunk_leg_headers_test, raw_addresses_identity_and_proxy) {
  set("reg_user", "4930777");
  set("reg_registrar", "sip.provider.example:5070");
  set("reg_display", "Office");
  set("outbound_proxy", "proxy.example:5080");
  trunk_leg_addresses a = trunk_leg_headers(trunk, alice, name_addr(s("<sip:40@a.example>;tag=1")),
                                            name_addr(s("<sip:+4930123@gw.example;user=phone>")));
  EXPECT_EQ(text_of(a.from), "<sip:40@a.example>;tag=1");
  EXPECT_EQ(text_of(a.to), "<sip:+4930123@gw.example;user=phone>");
  EXPECT_EQ(text_of(a.request_uri), "sip:+4930123@gw.example;user=phone");
  EXPECT_EQ(text_of(a.identity), "\"Office\" <sip:4930777@sip.provider.example:5070>");
  EXPECT_EQ(text_of(a.outbound_proxy), "sip:proxy.example:5080");
  set("outbound_proxy", "sips:proxy.example");
  set("reg_user", "");
  a = trunk_leg_headers(trunk, alice, name_addr(s("<sip:40@a.example>")),
                        name_addr(s("<sip:1@gw>")));
  EXPECT_EQ(text_of(a.outbound_proxy), "sips:proxy.example");
  EXPECT_NE(text_of(a.identity).find("sip:40@a.example"), std::string::npos);
}

}  // namespace
