/*
 * Checks the dial plan from its text forms up to whole evaluations. A short pattern becomes a
 * regular expression and a short replacement becomes a rewrite template; joined as
 * "!expression!template!i" they form the rule that the exchange's regex engine applies to
 * "number@host". The first tests pin these translations and compare the engine with PCRE2 on
 * random numbers. The fixture tests then store rules in a plan and dial through
 * evaluate_dial_plan, looking at the destination, the trunk, the local flag and the preference
 * from which a failover goes on.
 */
#include "apps/extcall/dial_plan.h"

// Must stand before pcre2.h, which picks the function variants by it; 8 selects the ones for byte
// strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>
#include <string>

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

// Digits before a "*" stay outside the group, so for "+49*" group 1 is just the rest of the
// number, while a pattern without "*" captures the whole number. A run of x turns into one counted
// class, as "9xxx" into "9[0-9]{3}". Empty alternatives are dropped, and text that doesn't read as
// a pattern, such as "X1" or "1.2", comes back unchanged.
TEST(dial_plan_forms, patterns_translate_to_expressions) {
  struct {
    char const* pattern;
    char const* expression;
  } const cases[] = {
      {"*", "^(\\+?[0-9]*)@.*"},
      {"+49*", "^\\+49([0-9]*)@.*"},
      {"+49", "^(\\+49)@.*"},
      {"+*", "^\\+([0-9]*)@.*"},
      {"9*", "^9([0-9]*)@.*"},
      {"110", "^(110)@.*"},
      {"", "^()@.*"},
      {"9xxx|1[2-4]0", "^(9[0-9]{3}|1[2-4]0)@.*"},
      {"xx", "^([0-9]{2})@.*"},
      {"x", "^([0-9])@.*"},
      {"X1", "X1"},
      {"[2-9]xx", "^([2-9][0-9]{2})@.*"},
      {"5[2-9", "^(5)@.*"},
      {"[2-9", "[2-9"},
      {"||12||3|", "^(12|3)@.*"},
      {"|||", "|||"},
      {"^0(.*)@.*", "^0(.*)@.*"},
      {"1.2", "1.2"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(dial_pattern_to_regex(s(c.pattern))), c.expression) << c.pattern;
  // An empty text counts as all digits, so a caller that needs at least one must check for that
  // itself.
  EXPECT_TRUE(is_all_digits(s("")));
  EXPECT_TRUE(is_all_digits(s("0123")));
  EXPECT_FALSE(is_all_digits(s("12a")));
}

TEST(dial_plan_forms, long_lists_translate_in_one_pass) {
  std::string pattern, expected;
  for (int i = 0; i < 10000; i++) {
    std::string alternative = std::to_string(1000 + i) + "xx";
    pattern += (i ? "|" : "") + alternative;
    expected += (i ? "|" : "") + std::to_string(1000 + i) + "[0-9]{2}";
  }
  EXPECT_EQ(text_of(dial_pattern_to_regex(s(pattern))), "^(" + expected + ")@.*");
  regex_variables none;
  std::string rule = "!" + text_of(dial_pattern_to_regex(s(pattern))) + "!\\1!i";
  // 100012 is the first alternative, 1000, followed by the two digits 12, so the search succeeds
  // at once.
  EXPECT_EQ(text_of(regex_replace_vars(s("100012@x"), s(rule), none)), "100012");
  // Far down the list the engine's work budget may end the search as "no match" (logged); it
  // ends either way.
  (void)regex_replace_vars(s("1099912@x"), s(rule), none);
}

// In a template \1 is the captured group and \r the registrar, while "\+" yields a plain plus. An
// empty replacement therefore passes the captured number on, "0*" puts a 0 before it, and a
// replacement that is already a SIP address stays as it is.
TEST(dial_plan_forms, replacements_translate_to_templates) {
  struct {
    char const* replacement;
    char const* rule;
  } const cases[] = {
      {"", "sip:\\1@\\r;user=phone"},
      {"+49*", "sip:\\+49\\1@\\r;user=phone"},
      {"+4930", "sip:\\+4930@\\r;user=phone"},
      {"0*", "sip:0\\1@\\r;user=phone"},
      {"110", "sip:110@\\r;user=phone"},
      {"sip:\\1@gw", "sip:\\1@gw"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(dial_replacement_to_uri(s(c.replacement))), c.rule) << c.replacement;
}

// PCRE2's first match of the expression, expanded with the rewrite template: \1-\9 the groups,
// \c the escape of c (or c itself). Empty when it does not match. `empty_group` tells whether a
// group of the match captured nothing: the exchange's engine counts such a match as failing.
std::string pcre_rewrite(std::string const& expression, std::string const& templ,
                         std::string const& text, regex_variables const& escapes,
                         bool& empty_group) {
  empty_group = false;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Caseless, to agree with the "i" flag of the rule given to the exchange's engine.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.c_str()),
                                   PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset, nullptr);
  // A text that no rewrite here produces, so an expression that PCRE2 rejects shows up as a
  // difference and not as a plain miss.
  if (code == nullptr) return "<bad>";
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  int n = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), 0, 0,
                      match, nullptr);
  std::string out;
  // A negative count is a miss or an error and leaves the result empty; otherwise n is one more
  // than the highest group that was set.
  if (n > 0) {
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(match);
    for (int g = 1; g < n; g++)
      if (v[2 * g] != PCRE2_UNSET && v[2 * g] == v[2 * g + 1]) empty_group = true;
    for (size_t i = 0; i < templ.size(); i++) {
      // A backslash at the very end has nothing to escape and is copied as it is.
      if (templ[i] != '\\' || i + 1 == templ.size()) {
        out += templ[i];
        continue;
      }
      char c = templ[++i];
      if (c >= '1' && c <= '9') {
        int g = c - '0';
        // A group that is absent or took no part in the match expands to nothing.
        if (g < n && v[2 * g] != PCRE2_UNSET) out += text.substr(v[2 * g], v[2 * g + 1] - v[2 * g]);
      } else {
        // The cast keeps a character above 127 from turning into a negative key where char is
        // signed.
        auto it = escapes.find(static_cast<unsigned char>(c));
        out += it == escapes.end() ? std::string(1, c) : text_of(it->second);
      }
    }
  }
  // Freed after the expansion, because the offsets in v belong to the match data.
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return out;
}

// Match and rewrite of the translated forms agree with PCRE2 on random dialled strings.
TEST(dial_plan_forms, rewrites_agree_with_pcre2) {
  char const* const patterns[] = {"*",   "+49*", "+49", "9*",  "110",       "9xxx|1[2-4]0",
                                  "xx",  "x",    "[2-9]xx",    "5[2-9",     "0*",
                                  "00xx|0[1-9]xxxxx|xxxx", "1xxx|[3-5]x"};
  char const* const replacements[] = {"", "+49*", "0*", "110", "\\1"};
  regex_variables escapes;
  escapes['r'] = s("gw.example");
  // A fixed seed, so a failing number turns up again on the next run.
  std::mt19937 random(11);
  int compared = 0;
  for (char const* pattern : patterns) {
    std::string expression = text_of(dial_pattern_to_regex(s(pattern)));
    for (char const* replacement : replacements) {
      std::string templ = text_of(dial_replacement_to_uri(s(replacement)));
      for (int i = 0; i < 300; i++) {
        // About a quarter of the numbers start with a plus, and the length runs from 0 to 8
        // digits. A third then get 9 or 49 in front, possibly before the plus, so that prefix
        // patterns are hit often and odd input occurs too.
        std::string number = random() % 4 == 0 ? "+" : "";
        int length = int(random() % 9);
        for (int k = 0; k < length; k++) number += char('0' + random() % 10);
        if (random() % 3 == 0) number = (random() % 2 ? "9" : "49") + number;
        std::string text = number + "@pbx.example";
        std::string ours = text_of(
            regex_replace_vars(s(text), s("!" + expression + "!" + templ + "!i"), escapes));
        bool empty_group = false;
        std::string theirs = pcre_rewrite(expression, templ, text, escapes, empty_group);
        // For example "*" on "@pbx.example" captures an empty text, where the two engines differ
        // by design.
        if (empty_group) continue;
        EXPECT_EQ(ours, theirs) << pattern << " / " << replacement << " on " << text;
        compared++;
      }
    }
  }
  // 13 patterns, 5 replacements and 300 numbers make 19500 tries. The floor shows that the skipped
  // ones didn't empty the test; misses count as comparisons as well.
  EXPECT_GT(compared, 15000);
}

// Fixture with a caller, account 40, whose plan "office" starts without rules, and one trunk with
// a registrar. A test adds rules and dials as that caller. The second domain is there for numbers
// that belong to another domain on the same system.
class dial_plans : public store_test::admin_store {
protected:
  int domain = 0, other_domain = 0, caller = 0, gateway = 0, plan = 0;

  void SetUp() override {
    admin_store::SetUp();
    web_session session = admin_in(0);
    domain = create_domain(session, s("a.example"), s(""));
    other_domain = create_domain(session, s("b.example"), s(""));
    // The national form of a number is read with these codes: 040777 is looked up as +4940777.
    domains.set(domain, s("country_code"), s("49"));
    domains.set(domain, s("area_code"), s("030"), true);
    caller = account(domain, "40");
    gateway = trunks.new_row(false);
    trunks.set(gateway, s("name"), s("gw"));
    trunks.set(gateway, s("reg_registrar"), s("sip.provider.example"), true);
    plan = new_plan(domain, "office");
    users.set(caller, s("dial_plan"), id_text(plan), true);
  }
  static int account(int d, char const* name) {
    // The session is opened in domain d, so the new account lands there and not in the caller's
    // domain.
    web_session session = admin_in(d);
    int u = create_user(session, {s(name)}, s("extensions"));
    EXPECT_NE(u, 0);
    return u;
  }
  static int new_plan(int d, char const* name) {
    int p = dial_plan.new_row(false);
    dial_plan.set(p, s("name"), s(name));
    dial_plan.set(p, s("domain"), id_text(d), true);
    return p;
  }
  // Adds one rule and returns its row. The id column holds the plan's id, so many rows share it,
  // and in_plan 0 means the office plan. The selector is a trunk's id or one of the signs "-"
  // (barred), "+" (extension) and "*" (local system).
  int rule(int preference, std::string const& selector, char const* pattern,
           char const* replacement, int in_plan = 0) {
    int r = dial_plan_entry.new_row(false);
    dial_plan_entry.set(r, s("id"), id_text(in_plan ? in_plan : plan));
    dial_plan_entry.set(r, s("preference"), s(std::to_string(preference)));
    dial_plan_entry.set(r, s("trunk"), s(selector));
    dial_plan_entry.set(r, s("pattern"), s(pattern));
    dial_plan_entry.set(r, s("replacement"), s(replacement), true);
    return r;
  }
  // Rules must lie strictly above start, so the default INT_MIN lets any ordinary preference take
  // part. A failover passes the next_preference of the earlier result.
  dial_plan_result dial(char const* number, int start = INT_MIN) {
    return evaluate_dial_plan(caller, sip_uri(s(std::string("sip:") + number + "@a.example")),
                              start);
  }
  std::string trunk_id() const { return std::to_string(gateway); }
};

TEST_F(dial_plans, trunk_rule_rewrites_to_the_registrar) {
  rule(5, trunk_id(), "*", "");
  dial_plan_result r = dial("030123");
  EXPECT_EQ(r.trunk, gateway);
  EXPECT_EQ(text_of(r.destination), "<sip:030123@sip.provider.example;user=phone>");
  // The preference of the rule that matched, not of the one after it.
  EXPECT_EQ(r.next_preference, 5);
  EXPECT_FALSE(r.local);
  // The expression for "*" takes digits up to the "@", so a letter in between makes the rule miss.
  EXPECT_TRUE(dial("030a123").destination.is_empty());
}

TEST_F(dial_plans, plus_prefix_becomes_national) {
  rule(1, trunk_id(), "+49*", "0*");
  // The pattern removes +49 and captures 30123; the replacement then puts the 0 in front.
  EXPECT_EQ(text_of(dial("+4930123").destination), "<sip:030123@sip.provider.example;user=phone>");
}

TEST_F(dial_plans, preference_order_barring_and_failover) {
  int first = rule(20, trunk_id(), "0*", "");
  rule(20, trunk_id(), "0*", "+49*");
  rule(10, "-", "0900*", "");
  // The barring rule has the lower preference and is tried first. Its match ends the search,
  // although "0*" at 20 would fit the number too.
  EXPECT_TRUE(dial("0900123").destination.is_empty());
  dial_plan_result r = dial("030123");
  // Group 1 of "0*" holds the digits after the 0.
  EXPECT_EQ(text_of(r.destination), "<sip:30123@sip.provider.example;user=phone>");
  EXPECT_EQ(r.next_preference, 20);
  (void)first;
  // Failover asks for a strictly higher preference: the twin of the same preference is skipped.
  EXPECT_TRUE(dial("030123", 20).destination.is_empty());
  // 30 lies above the start of 20, so now the failover has a rule to find.
  rule(30, trunk_id(), "0*", "+49*");
  EXPECT_EQ(text_of(dial("030123", 20).destination),
            "<sip:+4930123@sip.provider.example;user=phone>");
}

TEST_F(dial_plans, extension_and_local_system_rules) {
  account(domain, "123");
  int far = account(other_domain, "+4940777");
  (void)far;
  rule(1, "+", "8*", "\\1");
  rule(2, "*", "*", "");
  dial_plan_result r = dial("8123");
  // The 8 is cut off and 123 exists in the caller's domain, so the destination is the bare
  // extension without trunk or registrar.
  EXPECT_EQ(text_of(r.destination), "123");
  EXPECT_EQ(r.trunk, 0);
  EXPECT_FALSE(r.local);
  // 8999 names no extension: logged, and the local-system rule finds nothing either.
  EXPECT_TRUE(dial("8999").destination.is_empty());
  r = dial("040777");
  // The number misses "8*" and reaches the local-system rule, which finds the account in the other
  // domain. The destination names that domain, and local is set.
  EXPECT_EQ(text_of(r.destination), "<sip:+4940777@b.example;user=phone>");
  EXPECT_TRUE(r.local);
  EXPECT_EQ(r.next_preference, 2);
}

TEST_F(dial_plans, account_plan_before_domain_default_and_none) {
  int fallback = new_plan(domain, "default");
  rule(1, trunk_id(), "*", "", fallback);
  domains.set(domain, s("default_dialplan"), id_text(fallback), true);
  users.set(caller, s("dial_plan"), s("9999"), true);  // no such plan: the domain's default
  EXPECT_FALSE(dial("030123").destination.is_empty());
  // With neither a valid plan of its own nor a default for the domain, the caller has no rules at
  // all.
  domains.set(domain, s("default_dialplan"), s(""), true);
  EXPECT_TRUE(dial("030123").destination.is_empty());
}

TEST_F(dial_plans, refused_and_passed_rules) {
  // In the joined rule "!" separates the parts, so inside a pattern it would end the expression
  // early.
  rule(1, trunk_id(), "0!*", "");  // "!" cannot be expressed: refused, not cut
  rule(2, "0", "*", "");           // a selector reading as 0 never decides
  rule(3, trunk_id(), "*", "\\x");  // empty param1: the template expands to nothing
  EXPECT_TRUE(dial("030123").destination.is_empty());
  users.set(caller, s("param1"), s("sip:fixed@gw"), true);
  // The same third rule now decides, since \x expands to the caller's param1. The rules at 1 and 2
  // are still passed over.
  EXPECT_EQ(text_of(dial("030123").destination), "<sip:fixed@gw>");
  // Starting from 3 leaves out the rule at 3 itself, and there is none above it.
  EXPECT_TRUE(dial("030123", 3).destination.is_empty());
}

}  // namespace
