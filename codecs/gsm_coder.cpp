#include "codecs/gsm_coder.h"

#include <gsm.h>

#include <cstring>

gsm_coder::gsm_coder() : state_(gsm_create()) {}

gsm_coder::~gsm_coder() {
  if (state_) gsm_destroy(state_);
}

gsm_coder& gsm_coder::operator=(gsm_coder const&) {
  reset();
  return *this;
}

void gsm_coder::reset() {
  if (state_) gsm_destroy(state_);
  state_ = gsm_create();
}

void gsm_coder::encode(int16_t const* samples, uint8_t* frame) {
  if (!state_) {
    // A frame of zero parameters: valid, and decodes to near silence.
    memset(frame, 0, frame_bytes);
    frame[0] = 0xD0;
    return;
  }
  gsm_signal block[frame_samples];
  memcpy(block, samples, sizeof block);
  gsm_encode(state_, block, frame);
}

bool gsm_coder::decode(uint8_t const* frame, int16_t* samples) {
  if (!state_ || gsm_decode(state_, const_cast<gsm_byte*>(frame), samples) != 0) {
    memset(samples, 0, frame_samples * sizeof *samples);
    return false;
  }
  return true;
}

void gsm_coder::decode_wav49_pair(uint8_t const* pair, int16_t* samples) {
  if (!state_) {
    memset(samples, 0, 2 * frame_samples * sizeof *samples);
    return;
  }
  // The first frame of a pair is the one that starts at an even frame index; set it so that a
  // pair always decodes as a pair, whatever came before.
  int on = 1, off = 0, first = 0;
  gsm_option(state_, GSM_OPT_WAV49, &on);
  gsm_option(state_, GSM_OPT_FRAME_INDEX, &first);
  gsm_decode(state_, const_cast<gsm_byte*>(pair), samples);
  gsm_decode(state_, const_cast<gsm_byte*>(pair + frame_bytes), samples + frame_samples);
  gsm_option(state_, GSM_OPT_WAV49, &off);
}

void gsm_coder::encode_wav49_pair(int16_t const* samples, uint8_t* pair) {
  memset(pair, 0, pair_bytes);
  if (!state_) return;
  int on = 1, off = 0, first = 0;
  gsm_option(state_, GSM_OPT_WAV49, &on);
  gsm_option(state_, GSM_OPT_FRAME_INDEX, &first);
  gsm_signal block[2 * frame_samples];
  memcpy(block, samples, sizeof block);
  // libgsm writes the first frame of a pair as 32 bytes and a half, the second from byte 32.
  gsm_encode(state_, block, pair);
  gsm_encode(state_, block + frame_samples, pair + frame_bytes - 1);
  gsm_option(state_, GSM_OPT_WAV49, &off);
}
