// Rewrite rules as dial plans and NAPTR records use them, interpreted from their text on every
// call; against PCRE2 with the pattern compiled once and the replacement expanded by hand.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/regex.h"

namespace {

// The same rewrite is spelled twice: rule packs pattern, replacement and flag between "!" marks,
// and the other fields hold those parts separately for PCRE2. Neither benchmark compares the
// outputs, so an edit to one spelling must be repeated in the other.
struct rule_case {
  char const* rule;     // ours
  char const* pattern;  // PCRE2
  char const* replacement;
  bool caseless;
};
rule_case const rules[] = {
    {"!^0([1-9][0-9]*)$!+49\\1!", "^0([1-9][0-9]*)$", "+49\\1", false},
    {"!^00([0-9]*)$!+\\1!", "^00([0-9]*)$", "+\\1", false},
    {"!^([0-9]+)#$!\\1!", "^([0-9]+)#$", "\\1", false},
    {"!^urn:cid:.+@([^\\.]+\\.)(.*)$!\\2!i", "^urn:cid:.+@([^\\.]+\\.)(.*)$", "\\2", true},
};
// The first four texts match one rule each, in the order of the table; the last two match none.
// One iteration is thus 24 attempts, 4 hits and 20 misses, and the timing covers failed matches
// too.
char const* const texts[] = {"0301234567", "004930123456",
                             "4711#",      "urn:cid:199606121851.1@bar.example.com",
                             "+4930123",   "110"};

// Replaces \1 to \9 by the captured text; any other backslash is copied as it stands. For
// "0301234567" and the first rule, ov[2] is 1 and ov[3] is 10, so "+49\1" becomes "+49301234567".
std::string expand(std::string const& replacement, std::string const& subject, PCRE2_SIZE const* ov,
                   int groups) {
  std::string out;
  for (size_t i = 0; i < replacement.size(); i++) {
    if (replacement[i] == '\\' && i + 1 < replacement.size() && replacement[i + 1] >= '1' &&
        replacement[i + 1] <= '9') {
      int g = replacement[++i] - '0';
      // groups is the match's return code, the highest captured group plus one. A reference beyond
      // it, or to a group that took no part in the match, adds nothing.
      if (g < groups && ov[2 * g] != PCRE2_UNSET)
        out.append(subject, ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    } else {
      out += replacement[i];
    }
  }
  return out;
}

void BM_rewrite_rules_ours(benchmark::State& state) {
  std::vector<str> subjects;
  for (char const* t : texts) subjects.emplace_back(t);
  // Holds the rule texts as str, converted before the loop so that the conversion is not timed.
  std::vector<str> compiled;
  for (auto const& r : rules) compiled.emplace_back(r.rule);
  for (auto _ : state)
    for (str const& rule : compiled)
      for (str const& subject : subjects) benchmark::DoNotOptimize(regex_replace(subject, rule));
}
BENCHMARK(BM_rewrite_rules_ours);

void BM_rewrite_rules_ref(benchmark::State& state) {
  std::vector<pcre2_code*> codes;
  for (auto const& r : rules) {
    int error;
    PCRE2_SIZE offset;
    codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                                  r.caseless ? PCRE2_CASELESS : 0, &error, &offset, nullptr));
  }
  // Room for 16 offset pairs; the largest pattern needs three (the whole match and two groups), so
  // a match never returns 0 for lack of space.
  pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
  for (auto _ : state) {
    for (size_t i = 0; i < codes.size(); i++) {
      for (char const* t : texts) {
        std::string subject = t;
        int rc = pcre2_match(codes[i], reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             0, 0, data, nullptr);
        std::string out;
        // A negative code means no match, and out stays empty. The offsets live in data and are
        // overwritten by the next match, so they are expanded at once.
        if (rc > 0)
          out = expand(rules[i].replacement, subject, pcre2_get_ovector_pointer(data), rc);
        benchmark::DoNotOptimize(out);
      }
    }
  }
  pcre2_match_data_free(data);
  for (auto* c : codes) pcre2_code_free(c);
}
BENCHMARK(BM_rewrite_rules_ref);

// Provisioning and ring tones: a pattern searched anywhere in a User-Agent, ignoring case.
char const* const user_agent = "Yealink SIP-T46G 28.83.0.50 00:15:65:aa:bb:cc";
char const* const ua_pattern = "SIP-T4[0-9]G";

void BM_user_agent_find_ours(benchmark::State& state) {
  str text(user_agent), pattern(ua_pattern);
  for (auto _ : state) benchmark::DoNotOptimize(regex_find(text, pattern, true));
}
BENCHMARK(BM_user_agent_find_ours);

void BM_user_agent_find_ref(benchmark::State& state) {
  int error;
  PCRE2_SIZE offset;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(ua_pattern), PCRE2_ZERO_TERMINATED,
                                   0, &error, &offset, nullptr);
  pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
  std::string subject = user_agent;
  for (auto _ : state) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         data, nullptr);
    std::string out;
    if (rc > 0) {
      // Pair 0 is the whole match: here offsets 8 and 16, giving "SIP-T46G".
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      out.assign(subject, ov[0], ov[1] - ov[0]);
    }
    benchmark::DoNotOptimize(out);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
}
BENCHMARK(BM_user_agent_find_ref);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
