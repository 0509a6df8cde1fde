// G.729 Annex A speech coder (ITU-T G.729 with the reduced-complexity Annex A analysis):
// 10 ms of 8 kHz 16-bit audio (80 samples) to one 10-byte frame (RTP payload type 18) and back.
//
// Every piece of memory that the coder keeps between frames lives in one `g729_state` per
// coding direction; the caller passes it to every call, so any number of channels can code in
// any order and on any threads (one state is used by one thread at a time). There is no voice
// activity detection, no comfort-noise frame and no frame-erasure concealment: every 10-byte
// frame is decoded as received and its parity bit is not checked.
//
// The arithmetic is the ITU basic-operator set with saturation, as the standard's own, so loud
// input clips instead of wrapping around (a wrapped sample is a full-scale click). The tables
// are the standard's. The decoder gives the standard reference decoder's output sample for
// sample on every stream whose parity bits are right (tests/codecs/g729_reference_test.cpp);
// the encoder gives the reference coder's frames except where two steps of its LP analysis
// that compute differently from the standard's decide a frame (see g729_encoder.cpp).
#pragma once

#include <cstdint>

struct g729_state {
  // Decoder.
  int16_t lp_coeffs[22];  // LP filters of both subframes, Q12, for the post-filter
  int16_t params[11];
  int16_t pitch_lags[2];
  int16_t synth[90];  // 10 samples of history, then the frame
  int16_t dec_excitation[234];
  int16_t dec_lsp_prev[10];
  int16_t dec_syn_mem[10];
  int16_t dec_sharpening;
  int16_t dec_gain_code;
  int16_t dec_gain_pitch;
  int16_t dec_lsf_hist[4][10];
  int16_t dec_energy_hist[4];
  int16_t post_hp_mem[6];
  int16_t pf_residual[183];
  int16_t pf_residual_scaled[183];
  int16_t pf_syn_mem[10];
  int16_t pf_tilt_mem;
  int16_t pf_gain;

  // Encoder.
  int16_t enc_params[11];
  int16_t speech[240];
  int16_t weighted[223];
  int16_t enc_excitation[234];
  int16_t lsp_prev[10];
  int16_t lsp_prev_q[10];
  int16_t target_mem[10];
  int16_t weight_mem[10];
  int16_t enc_sharpening;
  int16_t lpc_prev_a[11];
  int16_t enc_lsf_hist[4][10];
  int16_t enc_energy_hist[4];
  int16_t pre_hp_mem[6];
  int32_t taming_err[4];

  // Both halves back to their start values.
  void reset();
};

constexpr int g729_frame_samples = 80;
constexpr int g729_frame_bytes = 10;

// 80 samples to one 10-byte frame, with the encoder half of `state`: the samples go into the
// input slot of `speech`, then g729_pre_process, g729_encode into `enc_params`, g729_pack.
void g729_encode_frame(g729_state& state, int16_t const* samples, uint8_t* frame);

// One 10-byte frame to 80 samples, with the decoder half of `state`. Every bit pattern decodes:
// g729_unpack into `params` (the parity bit then set to 0, as it is not checked), g729_decode
// into `synth` from sample 10, g729_post_filter and g729_post_process there.
void g729_decode_frame(g729_state& state, uint8_t const* frame, int16_t* samples);

// The steps of those two sequences. Each works on the record it is given; one frame's steps
// all take the same record.
//
// The input high-pass filter (140 Hz, dividing by 2), in place over count samples.
void g729_pre_process(g729_state& state, int16_t* samples, int count);
// Analyses the frame now in `speech` into the 11 parameters and moves the history on.
void g729_encode(g729_state& state, int16_t* params);
// 80 samples of synthesis from the 11 parameters (written from synthesis[0]; the 10 samples
// before it must be the record's synthesis history), with both subframes' LP filters (22
// values) and integer pitch lags for the post-filter.
void g729_decode(g729_state& state, int16_t const* params, int16_t* synthesis, int16_t* lp_coeffs,
                 int16_t* pitch_lags);
// The post-filter over the 80 samples in place; saves the synthesis history in front of them.
void g729_post_filter(g729_state& state, int16_t* synthesis, int16_t const* lp_coeffs,
                      int16_t const* pitch_lags);
// The output high-pass filter (100 Hz) with the doubling, in place over count samples.
void g729_post_process(g729_state& state, int16_t* synthesis, int count);

// The 11 frame parameters (in frame order) to the 10-byte frame, most significant bit first,
// and back; unpacking masks each field to its width. Pure functions.
void g729_pack(int16_t const* params, uint8_t* bytes);
void g729_unpack(uint8_t const* bytes, int16_t* params);
