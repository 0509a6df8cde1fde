// The G.729 coder against the standard's reference data in tests/codecs/data/g729 (its README
// says how each file was made): the constant tables, and the reference decoder's output and
// the reference coder's frames for seven 4-second signals, 500 random frames and the
// standard's own Annex A test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/g729.h"
#include "codecs/g729_encoder.h"
#include "codecs/g729_tables.h"
#include "support/g729_vectors.h"

using namespace g729;

namespace {

std::string data_file(std::string const& name) {
  std::string bytes = g729_vectors::file(name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

using g729_vectors::samples;

// tables.txt: a line "name d1[xd2[xd3]]", then the values in C order.
std::map<std::string, std::vector<long>> standard_tables() {
  std::map<std::string, std::vector<long>> out;
  std::istringstream in(data_file("tables.txt"));
  std::string word, current;
  while (in >> word) {
    if (std::isalpha(static_cast<unsigned char>(word[0]))) {
      current = word;
      in >> word;  // the dimensions; the count is checked against our table's size
      out[current];
    } else {
      out[current].push_back(std::stol(word));
    }
  }
  return out;
}

template <class T, size_t N>
std::vector<long> values(T const (&table)[N]) {
  auto const* flat = reinterpret_cast<std::remove_all_extents_t<T> const*>(table);
  size_t count = sizeof table / sizeof *flat;
  return std::vector<long>(flat, flat + count);
}
template <class T>
std::vector<long> values(T const* from, size_t count) {
  return std::vector<long>(from, from + count);
}

TEST(g729_tables, are_the_standards) {
  auto standard = standard_tables();
  ASSERT_EQ(standard.size(), 43u);
  g729_state s;
  s.reset();
  int16_t const field_widths[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
  std::vector<long> const zeros_after_4096 = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::map<std::string, std::vector<long>> const ours = {
      {"hamwindow", values(hamwindow)},
      {"lag_h", values(lag_h)},
      {"lag_l", values(lag_l)},
      {"grid", values(grid)},
      {"table2", values(table2)},
      {"slope_cos", values(slope_cos)},
      {"slope_acos", values(slope_acos)},
      {"lspcb1", values(lspcb1)},
      {"lspcb2", values(lspcb2)},
      {"fg", values(fg)},
      {"fg_sum", values(fg_sum)},
      {"fg_sum_inv", values(fg_sum_inv)},
      {"inter_3l", values(inter_3l)},
      {"pred", values(pred)},
      {"gbk1", values(gbk1)},
      {"gbk2", values(gbk2)},
      {"map1", values(map1)},
      {"map2", values(map2)},
      {"imap1", values(imap1)},
      {"imap2", values(imap2)},
      {"coef", values(coef)},
      {"L_coef", values(L_coef)},
      {"thr1", values(thr1)},
      {"thr2", values(thr2)},
      {"b100", values(b100)},
      {"a100", values(a100)},
      {"b140", values(b140)},
      {"a140", values(a140)},
      {"bitsno", values(field_widths)},
      {"tabpow", values(tabpow)},
      {"tablog", values(tablog)},
      {"tabsqr", values(tabsqr)},
      {"tab_zone", values(tab_zone)},
      // The start values of the coder's memories.
      {"cod_ld8a.lsp_old", values(lsp_start)},
      {"dec_ld8a.lsp_old", values(s.dec_lsp_prev)},
      {"dec_gain.past_qua_en", values(s.dec_energy_hist)},
      {"g729_gain_quantise.past_qua_en", values(s.enc_energy_hist)},
      {"lpc.old_A", values(s.lpc_prev_a)},
      {"lspdec.freq_prev_reset", values(freq_prev_reset)},
      {"qua_lsp.freq_prev_reset", values(freq_prev_reset)},
  };
  for (auto const& [name, want] : standard) {
    auto found = ours.find(name);
    if (found == ours.end()) continue;
    EXPECT_EQ(found->second, want) << name;
  }
  // The reset memories of every frame and row, beyond the first copy named above.
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(values(s.enc_lsf_hist[k], 10), standard["qua_lsp.freq_prev_reset"]) << k;
    EXPECT_EQ(values(s.dec_lsf_hist[k], 10), standard["lspdec.freq_prev_reset"]) << k;
  }
  EXPECT_EQ(values(s.lsp_prev, 10), standard["cod_ld8a.lsp_old"]);
  EXPECT_EQ(values(s.lsp_prev_q, 10), standard["cod_ld8a.lsp_old"]);
  EXPECT_EQ(values(s.lpc_prev_a, 11), zeros_after_4096);
  // Not used by an Annex A coder: the full-resolution cosine table and its slopes (the
  // conversions use table2), and the reflection coefficients of the last stable filter (only
  // a voice activity detector reads them).
  for (char const* unused : {"table", "slope", "lpc.old_rc"}) EXPECT_EQ(ours.count(unused), 0u);
  EXPECT_EQ(ours.size() + 3, standard.size());
}

// How far a decoding is from the reference's: the share of equal samples and the SNR.
struct agreement {
  double equal_share, snr_db;
  size_t first_difference;  // sample index, or the length when all are equal
};

agreement compare(std::vector<int16_t> const& got, std::vector<int16_t> const& want) {
  size_t equal = 0, first = got.size();
  double signal = 0, error = 0;
  for (size_t i = 0; i < got.size() && i < want.size(); i++) {
    equal += got[i] == want[i];
    if (got[i] != want[i] && first == got.size()) first = i;
    signal += double(want[i]) * want[i];
    error += double(got[i] - want[i]) * (got[i] - want[i]);
  }
  return {double(equal) / double(got.size()), 10 * std::log10((signal + 1) / (error + 1)), first};
}

std::vector<int16_t> decode_all(std::string const& frames) {
  g729_state s;
  s.reset();
  std::vector<int16_t> out(frames.size() / 10 * 80);
  for (size_t k = 0; k < frames.size() / 10; k++)
    g729_decode_frame(s, reinterpret_cast<uint8_t const*>(frames.data()) + 10 * k, &out[80 * k]);
  return out;
}

// Every stream whose parity bits are right decodes to the reference's output sample for sample.
TEST(g729_reference, decodes_every_vector_sample_for_sample) {
  for (char const* name : g729_vectors::parity_right) {
    std::string frames = data_file(std::string(name) + ".g729");
    auto want = samples(data_file(std::string(name) + ".ref.raw"));
    auto got = decode_all(frames);
    ASSERT_EQ(got.size(), want.size()) << name;
    agreement a = compare(got, want);
    EXPECT_EQ(a.first_difference, got.size())
        << name << ": first differing sample " << a.first_difference << " (frame "
        << a.first_difference / 80 << "), " << a.equal_share * 100 << "% equal, SNR " << a.snr_db
        << " dB";
  }
}

// The parity bit is not checked: a frame whose bit is wrong decodes as the same frame with the
// bit corrected. The reference decoder conceals such frames, so on the streams with wrong bits
// the two decodings part; how far is reported, not asserted.
TEST(g729_reference, wrong_parity_decodes_as_corrected) {
  for (char const* name : {"vectors/random", "itu_vectors/parity"}) {
    std::string frames = data_file(std::string(name) + ".g729"), corrected = frames;
    int wrong = 0;
    for (size_t k = 0; k < frames.size() / 10; k++) {
      int16_t params[11];
      auto* frame = reinterpret_cast<uint8_t*>(corrected.data()) + 10 * k;
      g729_unpack(frame, params);
      int16_t parity = static_cast<int16_t>(g729_pitch_parity(params[2]));
      wrong += params[3] != parity;
      params[3] = parity;
      g729_pack(params, frame);
    }
    EXPECT_GT(wrong, 0) << name;
    auto got = decode_all(frames);
    EXPECT_EQ(got, decode_all(corrected)) << name;
    agreement a = compare(got, samples(data_file(std::string(name) + ".ref.raw")));
    std::printf(
        "%s: %d of %zu frames with a wrong parity bit; against the reference decoder "
        "(which conceals them) %.1f%% of the samples equal, SNR %.1f dB, first "
        "difference in frame %zu\n",
        name, wrong, frames.size() / 10, a.equal_share * 100, a.snr_db, a.first_difference / 80);
    RecordProperty(name, std::to_string(a.snr_db) + " dB");
  }
}

// Encodes the samples from a reset, taking the two differing LP-analysis steps as given.
std::string encode_all(std::vector<int16_t> const& x, lp_analysis_steps steps) {
  g729_state s;
  s.reset();
  std::string out(x.size() / 80 * 10, '\0');
  for (size_t k = 0; k < x.size() / 80; k++) {
    std::memcpy(s.speech + 160, &x[80 * k], sizeof(int16_t) * 80);
    g729_pre_process(s, s.speech + 160, 80);
    g729_encode(s, s.enc_params, steps);
    g729_pack(s.enc_params, reinterpret_cast<uint8_t*>(out.data()) + 10 * k);
  }
  return out;
}

// The first frame in which two streams differ (their length when none does), and the names of
// the parameters that differ in it.
struct stream_difference {
  size_t frame;
  std::string fields;
};

stream_difference first_difference(std::string const& got, std::string const& want) {
  static char const* const names[11] = {"L0L1",   "L2L3", "P1", "P0", "C1",    "S1",
                                        "GA1GB1", "P2",   "C2", "S2", "GA2GB2"};
  size_t frames = std::min(got.size(), want.size()) / 10;
  for (size_t k = 0; k < frames; k++) {
    if (std::memcmp(got.data() + 10 * k, want.data() + 10 * k, 10) == 0) continue;
    int16_t a[11], b[11];
    g729_unpack(reinterpret_cast<uint8_t const*>(got.data()) + 10 * k, a);
    g729_unpack(reinterpret_cast<uint8_t const*>(want.data()) + 10 * k, b);
    std::string fields;
    for (int i = 0; i < 11; i++)
      if (a[i] != b[i]) fields += std::string(fields.empty() ? "" : " ") + names[i];
    return {k, fields};
  }
  return {frames, ""};
}

// Every input where the two differing steps of the LP analysis do not decide a frame encodes to
// the reference coder's frames byte for byte. On the others (a sweep, a two-tone pair, a burst
// of full-scale noise after silence) the test shows the first differing frame, and that with the
// standard's way of the step that decides it, the whole stream is the reference's: nothing else
// in the coder differs. (Both ways of each step are this coder's: its own, which it runs, and
// the standard's, which only this test runs.)
TEST(g729_reference, encodes_every_vector_frame_for_frame) {
  struct {
    char const* name;
    bool decided_by_the_steps;
  } const inputs[] = {
      {"vectors/white", false},    {"vectors/pink", false},       {"vectors/square", false},
      {"vectors/speech", false},   {"itu_vectors/algthm", false}, {"itu_vectors/fixed", false},
      {"itu_vectors/tame", false}, {"itu_vectors/test", false},   {"vectors/sweep", true},
      {"vectors/dtmf", true},      {"vectors/burst", true},
  };
  for (auto const& input : inputs) {
    std::string name = input.name;
    auto x = samples(data_file(name + ".in.raw"));
    std::string want = data_file(name + ".g729");
    std::string ours = encode_all(x, {});
    ASSERT_EQ(ours.size(), want.size()) << name;
    stream_difference d = first_difference(ours, want);
    if (!input.decided_by_the_steps) {
      EXPECT_EQ(d.frame, want.size() / 10)
          << name << ": first differing frame " << d.frame << " (" << d.fields << ")";
      // The standard's way of both steps changes nothing here either.
      d = first_difference(encode_all(x, {true, true}), want);
      EXPECT_EQ(d.frame, want.size() / 10)
          << name << " with the standard's steps: first differing frame " << d.frame;
      continue;
    }
    EXPECT_LT(d.frame, want.size() / 10) << name << " now encodes as the reference does";
    std::string report =
        name + ": first differing frame " + std::to_string(d.frame) + " (" + d.fields + ")";
    struct {
      char const* what;
      lp_analysis_steps steps;
      char const* step;
    } const variants[] = {
        {"the standard's down-scaling", {true, false}, "the down-scaling of the windowed signal"},
        {"the standard's Chebyshev evaluation", {false, true}, "the Chebyshev evaluation"},
        {"both", {true, true}, "the two steps together"},
    };
    std::string deciding;
    for (auto const& v : variants) {
      stream_difference dv = first_difference(encode_all(x, v.steps), want);
      bool const equal = dv.frame == want.size() / 10;
      if (equal && deciding.empty()) deciding = v.step;
      report +=
          std::string("; with ") + v.what + ": " +
          (equal ? std::string("all frames equal")
                 : "first differing frame " + std::to_string(dv.frame) + " (" + dv.fields + ")");
      if (v.steps.standard_downscaling && v.steps.standard_chebyshev) {
        EXPECT_EQ(dv.frame, want.size() / 10) << report;
      }
    }
    report += "; the step that decides: " + (deciding.empty() ? std::string("neither") : deciding);
    std::printf("%s\n", report.c_str());
    RecordProperty(input.name, report);
  }
}

}  // namespace
