// Evaluating an account's dial plan of 100 rules where only the last one matches: ours reads the
// plan from the tables and interprets every rule from its text on every call; the reference is
// the same translated expressions compiled once in PCRE2, tried in order, with the template
// expanded by hand.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/extcall/dial_plan.h"
#include "bench/ratio_reporter.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

int const rule_count = 100;
// The leading 0 matches none of the patterns that start with 99, so a lookup walks through the
// whole plan to its final "0*".
char const* const dialled = "sip:030123456@a.example";

struct plan_fixture {
  int account = 0;
  // Both are indexed by rule in order of preference, so patterns[i] belongs with replacements[i].
  std::vector<std::string> patterns, replacements;

  plan_fixture() {
    char dir[] = "/tmp/velmora-bench-dialplan-XXXXXX";
    // mkdtemp writes the final name into dir itself, so dir has to be a writable array, and chdir
    // can use it next. The move comes before load_database, so relative paths from then on resolve
    // inside the new directory.
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
    load_database();
    int domain = domains.new_row(false);
    domains.set(domain, str("name"), str("a.example"), true);
    int trunk = trunks.new_row(false);
    trunks.set(trunk, str("reg_registrar"), str("sip.provider.example"), true);
    int plan = dial_plan.new_row(false);
    dial_plan.set(plan, str("name"), str("office"), true);
    account = users.new_row(false);
    users.set(account, str("domain"), id_text(domain));
    users.set(account, str("dial_plan"), id_text(plan), true);
    for (int i = 0; i < rule_count; i++) {
      // Index 0 gives "990*", index 98 gives "9998*" and index 99 gives "0*". Odd indexes get
      // "+49*", so rule 99, the one that matches, has a replacement to expand.
      std::string pattern = i + 1 < rule_count ? "99" + std::to_string(i) + "*" : "0*";
      std::string replacement = i % 2 ? "+49*" : "";
      int rule = dial_plan_entry.new_row(false);
      dial_plan_entry.set(rule, str("id"), id_text(plan));
      dial_plan_entry.set(rule, str("preference"), id_text(i + 1));
      dial_plan_entry.set(rule, str("trunk"), id_text(trunk));
      dial_plan_entry.set(rule, str("pattern"), str(pattern.c_str()));
      dial_plan_entry.set(rule, str("replacement"), str(replacement.c_str()), true);
      patterns.push_back(str_text(dial_pattern_to_regex(str(pattern.c_str()))));
      replacements.push_back(str_text(dial_replacement_to_uri(str(replacement.c_str()))));
    }
  }
  static std::string str_text(str const& s) { return std::string(s.data(), s.length()); }
};

plan_fixture& fixture() {
  // Built on the first call and shared by both benchmarks, so the rows are added and the directory
  // is changed once per process.
  static plan_fixture f;
  return f;
}

void BM_dial_plan_100_rules_ours(benchmark::State& state) {
  plan_fixture& f = fixture();
  sip_uri destination{str(dialled)};
  for (auto _ : state) {
    dial_plan_result r = evaluate_dial_plan(f.account, destination);
    if (r.destination.is_empty()) state.SkipWithError("no rule matched");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_dial_plan_100_rules_ours);

void BM_dial_plan_100_rules_ref(benchmark::State& state) {
  plan_fixture& f = fixture();
  std::vector<pcre2_code*> codes;
  for (std::string const& p : f.patterns) {
    int error;
    PCRE2_SIZE offset;
    codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.c_str()), PCRE2_ZERO_TERMINATED,
                                  PCRE2_CASELESS, &error, &offset, nullptr));
  }
  // Room for 16 offset pairs: the whole match and 15 groups, enough for the \1 to \9 a template
  // can name.
  pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
  std::string const registrar = "sip.provider.example";
  for (auto _ : state) {
    std::string subject = "030123456@a.example";
    std::string out;
    // A match leaves at least "<>" in out, so the loop ends at the first matching rule even if its
    // template is empty.
    for (size_t i = 0; i < codes.size() && out.empty(); i++) {
      int n = pcre2_match(codes[i], reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                          0, 0, data, nullptr);
      // Negative means no match or an error, and zero means too few offset pairs. Otherwise n is
      // one more than the highest group that was set.
      if (n <= 0) continue;
      PCRE2_SIZE const* v = pcre2_get_ovector_pointer(data);
      std::string const& t = f.replacements[i];
      for (size_t k = 0; k < t.size(); k++) {
        if (t[k] != '\\' || k + 1 == t.size()) {
          out += t[k];
          continue;
        }
        char c = t[++k];
        if (c >= '1' && c <= '9') {
          int g = c - '0';
          // Groups from n upwards and unset groups add nothing. A group with offsets 1 and 9 would
          // append the 8 characters "30123456".
          if (g < n && v[2 * g] != PCRE2_UNSET) out.append(subject, v[2 * g], v[2 * g + 1] - v[2 * g]);
        } else {
          // \r inserts the registrar; other escaped characters stand for themselves, so a doubled
          // backslash yields one.
          out += c == 'r' ? registrar : std::string(1, c);
        }
      }
      out = "<" + out + ">";
    }
    benchmark::DoNotOptimize(out);
  }
  pcre2_match_data_free(data);
  for (pcre2_code* c : codes) pcre2_code_free(c);
}
BENCHMARK(BM_dial_plan_100_rules_ref);

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_with_ratios(argc, argv); }
