/*
 * Picks a coder by codec id on each call, sizes the result from the input length and lets the
 * coder write straight into it. The companded, linear, G.726 and G.722 paths are a single pass;
 * G.729 and GSM run block by block through a sample array on the stack. GSM alone buffers between
 * calls, in one remainder per direction. Both G.729 and GSM paths mark their coder in coders_used_
 * before running it, and reset() relies on those marks to know what to renew.
 */
#include "codecs/transcoder.h"

#include <cstring>

#include "codecs/codec_registry.h"
#include "codecs/g711.h"

namespace {

uint8_t const* bytes_of(str const& s) { return reinterpret_cast<uint8_t const*>(s.data()); }

// A new value of n bytes for the caller to fill; empty when n is 0.
str new_bytes(int32_t n, uint8_t*& out) {
  // The value is created at its full length and written through out afterwards, so the caller must
  // fill all n bytes. With n of 0, out is null; the block loops here then run zero times and never
  // touch it.
  str s(nullptr, n);
  out = n > 0 ? reinterpret_cast<uint8_t*>(s.writable_data()) : nullptr;
  return s;
}

// RFC 3551 section 4.5.11: L16 is carried in network byte order; internal audio is
// little-endian, so both directions swap each pair (an odd trailing byte is dropped).
str swap_pairs(str const& in) {
  // Swapping is its own inverse, which is why encode and decode can share this function. Five
  // input bytes give n = 2 and a four-byte result.
  int32_t n = in.length() / 2;
  uint8_t* out;
  str result = new_bytes(2 * n, out);
  uint8_t const* p = bytes_of(in);
  for (int32_t i = 0; i < n; i++) {
    out[2 * i] = p[2 * i + 1];
    out[2 * i + 1] = p[2 * i];
  }
  return result;
}

// 160 samples of linear audio from little-endian bytes, and back.
void samples_from(uint8_t const* p, int16_t* samples, int count) {
  // The cast folds the unsigned 16-bit value into the signed range: bytes FF FF make 65535, which
  // becomes -1.
  for (int i = 0; i < count; i++) samples[i] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

void bytes_from(int16_t const* samples, uint8_t* p, int count) {
  for (int i = 0; i < count; i++) {
    p[2 * i] = static_cast<uint8_t>(samples[i]);
    p[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
  }
}

}  // namespace

// The GSM coders create their state in their own constructor; the G.729 states are set up here. No
// bit of coders_used_ is set by this, so a reset() before first use does nothing.
transcoder::transcoder() {
  g729_encoder.reset();
  g729_decoder.reset();
}

// The argument is ignored, so even assigning an object to itself discards its history. Unlike
// reset(), this renews the coders whatever coders_used_ says, and also drops the remainders and
// the G.726 and G.722 history.
transcoder& transcoder::operator=(transcoder const&) {
  gsm_decoder.reset();
  gsm_encoder.reset();
  encoder_remainder.clear();
  decoder_remainder.clear();
  g726_encoder = g726_state();
  g726_decoder = g726_state();
  g722.reset();
  g729_encoder.reset();
  g729_decoder.reset();
  coders_used_ = 0;
  return *this;
}

void transcoder::reset() {
  if (coders_used_ & used_gsm_decoder) gsm_decoder.reset();
  if (coders_used_ & used_gsm_encoder) gsm_encoder.reset();
  if (coders_used_ & used_g729_encoder) g729_encoder.reset();
  if (coders_used_ & used_g729_decoder) g729_decoder.reset();
  coders_used_ = 0;
}

void transcoder::reset_codec(int codec) {
  if (codec == codec_gsm) {
    gsm_encoder.reset();
    // With its bit cleared, the encoder counts as new, and a following reset() does not renew it
    // again unless encode() has used it in between.
    coders_used_ &= uint8_t(~used_gsm_encoder);
  }
  if (codec == codec_g729) {
    g729_encoder.reset();
    coders_used_ &= uint8_t(~used_g729_encoder);
  }
}

str transcoder::encode(int codec, str const& linear) {
  if (codec != codec_gsm) encoder_remainder.clear();
  int32_t samples = linear.length() / 2;
  uint8_t const* in = bytes_of(linear);
  uint8_t* out;
  if (codec == codec_linear) return swap_pairs(linear);
  if (codec == codec_alaw) {
    str result = new_bytes(samples, out);
    g711::encode_alaw(in, samples, out);
    return result;
  }
  if (codec == codec_g726) {
    // Two samples share a byte: 160 bytes of audio are 80 samples and give 40 bytes.
    str result = new_bytes(samples / 2, out);
    g726_encode_packed(g726_encoder, in, samples / 2, out);
    return result;
  }
  if (codec == codec_g722) {
    str result = new_bytes(samples, out);
    g722.encode(samples, in, out);
    return result;
  }
  if (codec == codec_g729) {
    coders_used_ |= used_g729_encoder;
    // Nothing is carried over to the next call: 400 bytes are 200 samples, so two blocks are coded
    // and the last 40 samples are lost.
    int32_t blocks = samples / g729_frame_samples;
    str result = new_bytes(blocks * g729_frame_bytes, out);
    int16_t block[g729_frame_samples];
    for (int32_t k = 0; k < blocks; k++) {
      samples_from(in + k * 2 * g729_frame_samples, block, g729_frame_samples);
      g729_encode_frame(g729_encoder, block, out + k * g729_frame_bytes);
    }
    return result;
  }
  if (codec == codec_gsm) {
    coders_used_ |= used_gsm_encoder;
    encoder_remainder += linear;
    // Counted after the append, so two calls of 160 bytes give no frame and then one, leaving the
    // remainder empty.
    int32_t blocks = encoder_remainder.length() / (2 * gsm_coder::frame_samples);
    str result = new_bytes(blocks * gsm_coder::frame_bytes, out);
    uint8_t const* p = bytes_of(encoder_remainder);
    int16_t block[gsm_coder::frame_samples];
    for (int32_t k = 0; k < blocks; k++) {
      samples_from(p + k * 2 * gsm_coder::frame_samples, block, gsm_coder::frame_samples);
      gsm_encoder.encode(block, out + k * gsm_coder::frame_bytes);
    }
    // Cut only after the loop, because p points into the remainder's bytes while the blocks are
    // coded.
    encoder_remainder = encoder_remainder.substr_from(blocks * 2 * gsm_coder::frame_samples);
    return result;
  }
  // mu-law, and every id without a coder of its own.
  str result = new_bytes(samples, out);
  g711::encode_ulaw(in, samples, out);
  return result;
}

str transcoder::decode(int codec, str const& payload, bool take_all) {
  int32_t n = payload.length();
  uint8_t const* in = bytes_of(payload);
  uint8_t* out;
  if (codec == codec_linear) return swap_pairs(payload);
  if (codec == codec_alaw) {
    str result = new_bytes(2 * n, out);
    g711::decode_alaw(in, n, out);
    return result;
  }
  if (codec == codec_g726) {
    str result = new_bytes(4 * n, out);
    g726_decode_packed(g726_decoder, in, n, out);
    return result;
  }
  if (codec == codec_g722) {
    str result = new_bytes(2 * n, out);
    g722.decode(n, out, in);
    return result;
  }
  if (codec == codec_g729) {
    coders_used_ |= used_g729_decoder;
    // Bytes after the last whole frame are ignored, and a payload shorter than one frame gives an
    // empty result.
    int32_t frames = n / g729_frame_bytes;
    str result = new_bytes(frames * 2 * g729_frame_samples, out);
    int16_t block[g729_frame_samples];
    for (int32_t k = 0; k < frames; k++) {
      g729_decode_frame(g729_decoder, in + k * g729_frame_bytes, block);
      bytes_from(block, out + k * 2 * g729_frame_samples, g729_frame_samples);
    }
    return result;
  }
  if (codec == codec_gsm) {
    coders_used_ |= used_gsm_decoder;
    return decode_gsm(payload, take_all);
  }
  str result = new_bytes(2 * n, out);
  g711::decode_ulaw(in, n, out);
  return result;
}

str transcoder::decode_gsm(str const& payload, bool take_all) {
  int32_t n = payload.length();
  uint8_t const* in = bytes_of(payload);
  int32_t const frame_audio = 2 * gsm_coder::frame_samples;
  if (n > 0) {
    // Plain frames when the length is a multiple of 33, else WAV49 pairs of 65 bytes. Units
    // whose audio could not be kept anyway are skipped rather than decoded and dropped.
    bool plain = n % gsm_coder::frame_bytes == 0;
    // 66 bytes are two plain frames and 65 are one pair. A length divisible by both, such as 2145,
    // is read as plain frames. Bytes beyond the last whole unit are ignored.
    int32_t unit_bytes = plain ? gsm_coder::frame_bytes : gsm_coder::pair_bytes;
    int32_t unit_audio = plain ? frame_audio : 2 * frame_audio;
    int32_t units = n / unit_bytes;
    int32_t first = 0;
    // The limit is 50 plain frames or 25 pairs. For 60 plain frames, first becomes 10 and the
    // newest 50 are decoded; the skipped ones never reach the decoder, so its history does not
    // advance over them.
    if (units > max_decoded_bytes / unit_audio) first = units - max_decoded_bytes / unit_audio;
    uint8_t* out;
    str audio = new_bytes((units - first) * unit_audio, out);
    int16_t samples[2 * gsm_coder::frame_samples];
    for (int32_t k = first; k < units; k++) {
      uint8_t const* unit = in + k * unit_bytes;
      if (plain)
        gsm_decoder.decode(unit, samples);
      else
        gsm_decoder.decode_wav49_pair(unit, samples);
      bytes_from(samples, out + (k - first) * unit_audio, unit_audio / 2);
    }
    decoder_remainder += audio;
    // Older audio may already be waiting, so the sum can pass the limit although the new audio
    // alone cannot. With 160 bytes kept and 16000 added, the 160 oldest are cut from the front.
    int32_t excess = decoder_remainder.length() - max_decoded_bytes;
    if (excess > 0) decoder_remainder = decoder_remainder.substr_from(excess);
  }
  // One plain frame gives 320 bytes: this call returns 160, and a later call with an empty payload
  // returns the other 160. When less is waiting, the result is shorter, down to empty; it is not
  // padded.
  if (take_all || decoder_remainder.length() <= frame_audio / 2) {
    str result = decoder_remainder;
    decoder_remainder.clear();
    return result;
  }
  str result = decoder_remainder.left(frame_audio / 2);
  decoder_remainder = decoder_remainder.substr_from(frame_audio / 2);
  return result;
}
