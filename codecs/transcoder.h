// The coder states of one media direction: converts between the media engine's internal audio
// and the payload of any codec the exchange speaks, chosen per call by codec id (see
// codec_registry.h), so a change of codec needs no new object.
//
// Internal audio is mono, 8000 samples per second, signed 16-bit little-endian samples in a
// `str`; 10 ms are 80 samples or 160 bytes. GSM frames hold 20 ms, so the transcoder keeps
// partial GSM input and decoded GSM audio between calls, and the media engine can feed and take
// audio in 10 ms steps whatever the codec.
//
// Threads: no lock. The media engine encodes and decodes on the media thread under
// srv_run_mutex and sets up and releases call ports under the same lock. Two transcoders share
// nothing, so they may also run on different threads.
#pragma once

#include <cstdint>

#include "codecs/g722.h"
#include "codecs/g726.h"
#include "codecs/g729.h"
#include "codecs/gsm_coder.h"
#include "core/str.h"

class transcoder {
public:
  // Decoded GSM audio kept for later calls is at most this many bytes (one second). A peer
  // that sends more audio than real time would otherwise grow it without end; the oldest audio
  // goes first.
  static constexpr int32_t max_decoded_bytes = 16000;

  gsm_coder gsm_decoder;
  gsm_coder gsm_encoder;
  str encoder_remainder;  // linear input not yet a whole 20 ms GSM block
  str decoder_remainder;  // decoded GSM audio not yet handed out
  g726_state g726_encoder;
  g726_state g726_decoder;
  g722_codec g722;
  g729_state g729_encoder;
  g729_state g729_decoder;

  transcoder();
  // A copy is a freshly built transcoder: no coder history or audio is copied.
  transcoder(transcoder const&) : transcoder() {}
  transcoder& operator=(transcoder const&);

  // GSM and G.729 states back to new. The remainders and the G.726 and G.722 states keep what
  // they hold (they run on from one dialog of a call port to the next). Called when a call port
  // is set up for a new dialog and when it is released.
  void reset();
  // Before the first packet after sending (re)starts: a fresh GSM encoder for codec_gsm, a
  // fresh G.729 encoder for codec_g729; nothing for the other codecs.
  void reset_codec(int codec);

  // Linear audio to payload. GSM gives one 33-byte frame per whole 320 bytes collected so far
  // (so nothing every second 10 ms step); every other codec first drops a kept partial GSM
  // block. An odd trailing byte is ignored; for G.726 an odd last sample is not coded; G.729
  // codes each whole 160 bytes into 10 and drops a partial last block.
  str encode(int codec, str const& linear);
  // Payload to linear audio. For GSM the audio goes through the decoder remainder: with
  // take_all the whole remainder comes out, else at most 160 bytes (10 ms) per call.
  str decode(int codec, str const& payload, bool take_all);

private:
  str decode_gsm(str const& payload, bool take_all);

  // The GSM and G.729 coders used since they were last new, a bit each: reset() renews only
  // those, so a port whose calls speak G.711 renews nothing, and one set up again right after
  // its release is not reset a second time. None at first: a new transcoder's coders are new.
  enum : uint8_t {
    used_gsm_decoder = 1,
    used_gsm_encoder = 2,
    used_g729_encoder = 4,
    used_g729_decoder = 8
  };
  uint8_t coders_used_ = 0;
};
