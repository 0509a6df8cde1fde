#include <gtest/gtest.h>
#include <gsm.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_registry.h"
#include "codecs/g711.h"
#include "codecs/transcoder.h"
#include "support/g729_vectors.h"

namespace {

// Linear audio: a tone with a little noise, `bytes` long (little-endian samples).
str speech(int32_t bytes, int seed = 1) {
  str out;
  uint32_t r = static_cast<uint32_t>(seed);
  for (int32_t i = 0; i < bytes / 2; i++) {
    r = r * 1103515245 + 12345;
    auto s =
        static_cast<int16_t>(8000 * std::sin(i * 0.21 + seed) + static_cast<int>(r >> 22) - 512);
    out += static_cast<char>(s & 0xFF);
    out += static_cast<char>((static_cast<uint16_t>(s) >> 8) & 0xFF);
  }
  if (bytes % 2) out += 'x';
  return out;
}

// A plain GSM frame made by libgsm from silence, so it has a valid signature.
str gsm_frames(int count) {
  gsm g = gsm_create();
  gsm_signal block[160] = {0};
  str out;
  for (int i = 0; i < count; i++) {
    gsm_byte frame[33];
    block[i % 160] = 1000;
    gsm_encode(g, block, frame);
    out.append_bytes(frame, 33);
  }
  gsm_destroy(g);
  return out;
}

str filler(int32_t n, char c = 0x55) { return str(c, n); }

class transcoding : public ::testing::Test {
protected:
  void SetUp() override { init_codecs("0 8 9 18 2 3"); }
};

enum op { encode, decode, decode_all };

struct step {
  op what;
  int const* codec;
  str input;
  int32_t expected_length;
};

// Every framing case: one transcoder runs the steps of a case in order.
TEST_F(transcoding, framing_cases) {
  struct framing_case {
    char const* name;
    std::vector<step> steps;
  };
  std::vector<framing_case> const cases = {
      {"gsm encode 10 ms steps",
       {{encode, &codec_gsm, speech(160), 0},
        {encode, &codec_gsm, speech(160), 33},
        {encode, &codec_gsm, speech(160), 0},
        {encode, &codec_gsm, speech(160), 33}}},
      {"gsm encode 1000 bytes keeps 40",
       {{encode, &codec_gsm, speech(1000), 99}, {encode, &codec_gsm, speech(280), 33}}},
      {"gsm decode 10 ms at a time",
       {{decode, &codec_gsm, gsm_frames(1), 160},
        {decode, &codec_gsm, str(), 160},
        {decode, &codec_gsm, str(), 0}}},
      {"gsm 65-byte payload is one wav49 pair", {{decode_all, &codec_gsm, filler(65), 640}}},
      {"gsm 66-byte payload is two plain frames", {{decode_all, &codec_gsm, gsm_frames(2), 640}}},
      {"gsm 70-byte payload is one pair and 5 ignored bytes",
       {{decode_all, &codec_gsm, filler(70), 640}}},
      {"gsm partial payloads decode nothing",
       {{decode_all, &codec_gsm, filler(32), 0},
        {decode_all, &codec_gsm, filler(64), 0},
        {decode_all, &codec_gsm, filler(1), 0}}},
      {"gsm bad signature is silence", {{decode_all, &codec_gsm, filler(33, 0x00), 320}}},
      {"other codec drops a partial gsm block",
       {{encode, &codec_gsm, speech(160), 0},
        {encode, &codec_ulaw, speech(160), 80},
        {encode, &codec_gsm, speech(160), 0},
        {encode, &codec_gsm, speech(160), 33}}},
      {"switching codec mid-stream",
       {{encode, &codec_g726, speech(160), 40},
        {encode, &codec_g722, speech(160), 80},
        {encode, &codec_alaw, speech(160), 80},
        {encode, &codec_linear, speech(160), 160},
        {decode, &codec_g726, filler(40), 160},
        {decode, &codec_gsm, gsm_frames(1), 160},
        {decode, &codec_g722, filler(80), 160},
        {decode, &codec_gsm, str(), 160}}},
      {"g726 sizes",
       {{encode, &codec_g726, speech(160), 40},
        {encode, &codec_g726, speech(162), 40},
        {encode, &codec_g726, speech(163), 40},
        {encode, &codec_g726, speech(164), 41},
        {decode, &codec_g726, filler(1), 4}}},
      {"g722 sizes",
       {{encode, &codec_g722, speech(160), 80}, {decode, &codec_g722, filler(80), 160}}},
      {"g711 odd input",
       {{encode, &codec_ulaw, speech(5), 2}, {encode, &codec_alaw, speech(1), 0}}},
      {"l16 odd input",
       {{encode, &codec_linear, speech(5), 4}, {decode, &codec_linear, filler(3), 2}}},
      {"g729 sizes",
       {{encode, &codec_g729, speech(160), 10},
        {encode, &codec_g729, speech(200), 10},
        {encode, &codec_g729, speech(100), 0},
        {decode, &codec_g729, filler(2), 0},
        {decode, &codec_g729, filler(22), 320}}},
      {"empty input",
       {{encode, &codec_ulaw, str(), 0},
        {encode, &codec_gsm, str(), 0},
        {decode, &codec_g722, str(), 0},
        {decode_all, &codec_gsm, str(), 0}}},
  };
  for (auto const& c : cases) {
    transcoder t;
    int i = 0;
    for (auto const& s : c.steps) {
      str out = s.what == encode ? t.encode(*s.codec, s.input)
                                 : t.decode(*s.codec, s.input, s.what == decode_all);
      EXPECT_EQ(out.length(), s.expected_length) << c.name << ", step " << i;
      i++;
    }
  }
}

TEST_F(transcoding, unknown_ids_code_mu_law) {
  transcoder t;
  str audio = speech(160);
  for (int codec : {0, -1, 9, 1000, codec_dtmf}) {
    EXPECT_EQ(t.encode(codec, audio), ulaw_encode(audio)) << codec;
    EXPECT_EQ(t.decode(codec, str("\x80\x00\xFF", 3), false), ulaw_decode(str("\x80\x00\xFF", 3)));
  }
}

TEST_F(transcoding, alaw_goes_through_mu_law) {
  transcoder t;
  str audio = speech(320);
  EXPECT_EQ(t.encode(codec_alaw, audio), ulaw_to_alaw(ulaw_encode(audio)));
  str codes = t.encode(codec_alaw, audio);
  EXPECT_EQ(t.decode(codec_alaw, codes, false), ulaw_decode(alaw_to_ulaw(codes)));
}

// RFC 3551 4.5.11: L16 samples go on the wire most significant byte first.
TEST_F(transcoding, l16_is_network_byte_order_on_the_wire) {
  transcoder t;
  str internal("\x34\x12\xFF\x7F", 4);  // 0x1234, 0x7FFF little-endian
  EXPECT_EQ(t.encode(codec_linear, internal), str("\x12\x34\x7F\xFF", 4));
  EXPECT_EQ(t.decode(codec_linear, str("\x12\x34\x7F\xFF", 4), true), internal);
}

TEST_F(transcoding, g726_payload_low_half_first) {
  transcoder t;
  g726_state reference;
  str out = t.decode(codec_g726, str("\x1F", 1), false);
  ASSERT_EQ(out.length(), 4);
  int16_t first = g726_decode(reference, 0xF), second = g726_decode(reference, 0x1);
  EXPECT_EQ(static_cast<int16_t>(out[0] | (out[1] << 8)), first);
  EXPECT_EQ(static_cast<int16_t>(out[2] | (out[3] << 8)), second);
  transcoder silent;
  EXPECT_EQ(silent.encode(codec_g726, str('\0', 160)), str('\xFF', 40));
}

// A peer that sends more GSM audio than real time: the kept audio stays bounded and is the
// newest audio.
TEST_F(transcoding, gsm_decoded_remainder_is_bounded) {
  transcoder t;
  str two_pairs = filler(130);  // 80 ms of audio per payload, taken 10 ms at a time
  for (int i = 0; i < 1000; i++) {
    str out = t.decode(codec_gsm, two_pairs, false);
    ASSERT_EQ(out.length(), 160);
    ASSERT_LE(t.decoder_remainder.length(), transcoder::max_decoded_bytes);
  }
  EXPECT_EQ(t.decoder_remainder.length(), transcoder::max_decoded_bytes - 160);
  // One huge payload keeps only its last second of audio, whole.
  transcoder big;
  str all = big.decode(codec_gsm, gsm_frames(2000), true);
  EXPECT_EQ(all.length(), transcoder::max_decoded_bytes);
}

TEST_F(transcoding, gsm_frame_with_a_bad_signature_is_silence) {
  transcoder t;
  str frames = gsm_frames(3);
  frames.set_char(33, 0x20);  // the second frame's signature nibble is 2, not 0xD
  str audio = t.decode(codec_gsm, frames, true);
  ASSERT_EQ(audio.length(), 960);
  EXPECT_EQ(audio.substr(320, 320), str('\0', 320));
  EXPECT_NE(audio.substr(640, 320), str('\0', 320));
}

TEST_F(transcoding, gsm_plain_frames_equal_libgsm) {
  transcoder t;
  str audio = speech(3200, 7);
  str ours;
  for (int32_t at = 0; at < audio.length(); at += 160)
    ours += t.encode(codec_gsm, audio.substr(at, 160));
  gsm g = gsm_create();
  str theirs;
  for (int32_t at = 0; at < audio.length(); at += 320) {
    gsm_signal block[160];
    memcpy(block, audio.data() + at, 320);
    gsm_byte frame[33];
    gsm_encode(g, block, frame);
    theirs.append_bytes(frame, 33);
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours[0] >> 4, 0xD);

  // Decoding: the same frames through libgsm directly.
  gsm d = gsm_create();
  str expected;
  for (int32_t at = 0; at < theirs.length(); at += 33) {
    gsm_signal block[160];
    gsm_decode(d, reinterpret_cast<gsm_byte*>(const_cast<char*>(theirs.data() + at)), block);
    expected.append_bytes(block, 320);
  }
  EXPECT_EQ(t.decode(codec_gsm, theirs, true), expected);
  gsm_destroy(g);
  gsm_destroy(d);
}

TEST_F(transcoding, reset_renews_gsm_but_keeps_the_rest) {
  transcoder t;
  t.encode(codec_g726, speech(160));
  g726_state before = t.g726_encoder;
  t.encode(codec_gsm, speech(100));
  t.decode(codec_gsm, gsm_frames(2), false);
  t.reset();
  EXPECT_EQ(0, memcmp(&before, &t.g726_encoder, sizeof before));
  EXPECT_EQ(t.encoder_remainder.length(), 100);
  EXPECT_EQ(t.decoder_remainder.length(), 480);

  // After reset the GSM encoder codes as a new one does.
  transcoder fresh;
  t.encoder_remainder.clear();
  EXPECT_EQ(t.encode(codec_gsm, speech(320, 3)), fresh.encode(codec_gsm, speech(320, 3)));
  t.reset_codec(codec_gsm);
  transcoder fresh2;
  EXPECT_EQ(t.encode(codec_gsm, speech(320, 4)), fresh2.encode(codec_gsm, speech(320, 4)));
}

// A second reset with nothing coded in between, as a port's release and its next set-up do,
// leaves the coders new; any encode or decode since the last reset makes the next one renew
// them again.
TEST_F(transcoding, reset_after_reset_and_after_use_gives_new_coders) {
  struct use_case {
    char const* name;
    int codec;
    bool decode;
  };
  use_case const cases[] = {
      {"g729 encode", codec_g729, false}, {"g729 decode", codec_g729, true},
      {"gsm encode", codec_gsm, false},   {"gsm decode", codec_gsm, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    transcoder t;
    str used = c.codec == codec_gsm ? gsm_frames(3) : t.encode(codec_g729, speech(480, 7));
    for (int round = 0; round < 3; round++) {
      if (c.decode)
        (void)t.decode(c.codec, used, true);
      else
        (void)t.encode(c.codec, speech(640, round));
      t.reset();
      t.reset();
      t.encoder_remainder.clear();
      t.decoder_remainder.clear();
      transcoder fresh;
      if (c.decode)
        EXPECT_EQ(t.decode(c.codec, used, true), fresh.decode(c.codec, used, true));
      else
        EXPECT_EQ(t.encode(c.codec, speech(640, 9)), fresh.encode(c.codec, speech(640, 9)));
      t.reset();
    }
  }
}

// Coding in another codec after a stateful one must not let the next reset pass that one by.
TEST_F(transcoding, reset_renews_a_used_coder_after_other_codecs) {
  int const others[] = {codec_ulaw, codec_alaw, codec_g726, codec_g722};
  for (int other : others) {
    SCOPED_TRACE(other);
    transcoder t;
    str frames = t.encode(codec_g729, speech(480, 5));
    (void)t.decode(codec_g729, frames, true);
    (void)t.encode(codec_gsm, speech(640, 6));
    (void)t.decode(codec_gsm, gsm_frames(2), true);
    (void)t.encode(other, speech(160, 7));
    (void)t.decode(other, speech(80, 8), true);
    t.reset();
    t.encoder_remainder.clear();
    t.decoder_remainder.clear();
    transcoder fresh;
    EXPECT_EQ(t.encode(codec_g729, speech(480, 9)), fresh.encode(codec_g729, speech(480, 9)));
    EXPECT_EQ(t.decode(codec_g729, frames, true), fresh.decode(codec_g729, frames, true));
    EXPECT_EQ(t.encode(codec_gsm, speech(640, 9)), fresh.encode(codec_gsm, speech(640, 9)));
    EXPECT_EQ(t.decode(codec_gsm, gsm_frames(2), true), fresh.decode(codec_gsm, gsm_frames(2), true));
  }
}

TEST_F(transcoding, copy_is_a_fresh_transcoder) {
  transcoder t;
  t.encode(codec_gsm, speech(100));
  t.encode(codec_g722, speech(160));
  t.encode(codec_gsm, speech(100));
  transcoder copy(t);
  EXPECT_TRUE(copy.encoder_remainder.is_empty());
  transcoder fresh;
  EXPECT_EQ(copy.encode(codec_g722, speech(160)), fresh.encode(codec_g722, speech(160)));
  transcoder assigned;
  assigned.encode(codec_g726, speech(160));
  assigned = t;
  transcoder fresh2;
  EXPECT_EQ(assigned.encode(codec_g726, speech(160)), fresh2.encode(codec_g726, speech(160)));
}

// Coder state lives in the transcoder only: two of them interleaved in one thread give what
// each gives alone.
TEST_F(transcoding, interleaved_transcoders_give_the_same_output_as_alone) {
  int const codecs[] = {codec_gsm, codec_g726, codec_g722, codec_alaw, codec_ulaw};
  for (int codec : codecs) {
    transcoder alone_a, alone_b, a, b;
    str out_alone_a, out_alone_b, out_a, out_b;
    for (int i = 0; i < 20; i++) out_alone_a += alone_a.encode(codec, speech(160, i));
    for (int i = 0; i < 20; i++) out_alone_b += alone_b.encode(codec, speech(160, 100 + i));
    for (int i = 0; i < 20; i++) {
      out_a += a.encode(codec, speech(160, i));
      out_b += b.encode(codec, speech(160, 100 + i));
    }
    EXPECT_EQ(out_a, out_alone_a) << codec;
    EXPECT_EQ(out_b, out_alone_b) << codec;

    str dec_alone_a, dec_alone_b, dec_a, dec_b;
    transcoder da, db, ia, ib;
    int32_t unit = codec == codec_gsm ? 33 : 40;
    for (int32_t at = 0; at + unit <= out_a.length(); at += unit) {
      dec_alone_a += da.decode(codec, out_a.substr(at, unit), false);
      dec_alone_b += db.decode(codec, out_b.substr(at, unit), false);
    }
    for (int32_t at = 0; at + unit <= out_a.length(); at += unit) {
      dec_a += ia.decode(codec, out_a.substr(at, unit), false);
      dec_b += ib.decode(codec, out_b.substr(at, unit), false);
    }
    EXPECT_EQ(dec_a, dec_alone_a) << codec;
    EXPECT_EQ(dec_b, dec_alone_b) << codec;
  }
}

}  // namespace

namespace {

// The transcoder's G.729 is the standard's: the reference coder's input in 20 ms blocks gives its
// frames, and its frames in 20 ms packets give the reference decoder's output (the whole check
// of the coder is tests/codecs/g729_reference_test.cpp).
TEST_F(transcoding, g729_codes_the_reference_speech_as_the_standard) {
  std::string input = g729_vectors::file("vectors/speech.in.raw");
  std::string frames = g729_vectors::file("vectors/speech.g729");
  std::string output = g729_vectors::file("vectors/speech.ref.raw");
  ASSERT_EQ(input.size(), 64000u);
  ASSERT_EQ(frames.size(), 4000u);
  transcoder t;
  std::string encoded, decoded;
  for (size_t at = 0; at < input.size(); at += 320) {
    str block(input.data() + at, 320);
    str payload = t.encode(codec_g729, block);
    encoded.append(payload.data(), static_cast<size_t>(payload.length()));
  }
  for (size_t at = 0; at < frames.size(); at += 20) {
    str payload(frames.data() + at, 20);
    str audio = t.decode(codec_g729, payload, false);
    decoded.append(audio.data(), static_cast<size_t>(audio.length()));
  }
  EXPECT_TRUE(encoded == frames);
  EXPECT_TRUE(decoded == output);
}

// A G.729 phone talking to a G.711 phone: a 440 Hz tone goes out through one transcoder's
// G.729 encoder, in through another's G.729 decoder and out as mu-law; the far end hears the
// tone at its frequency and about its level, in 10 ms steps without gaps.
TEST_F(transcoding, g729_carries_a_tone_both_ways) {
  transcoder from_g711, to_g711;
  std::vector<int16_t> heard;
  double phase = 0;
  for (int step = 0; step < 200; step++) {
    str linear;
    for (int i = 0; i < 80; i++, phase += 2 * M_PI * 440 / 8000) {
      auto s = static_cast<int16_t>(8000 * std::sin(phase));
      linear += static_cast<char>(s & 0xFF);
      linear += static_cast<char>((static_cast<uint16_t>(s) >> 8) & 0xFF);
    }
    str payload = from_g711.encode(codec_g729, linear);
    ASSERT_EQ(payload.length(), 10);
    str decoded = to_g711.decode(codec_g729, payload, false);
    ASSERT_EQ(decoded.length(), 160);
    str ulaw = to_g711.encode(codec_ulaw, decoded);
    str back = from_g711.decode(codec_ulaw, ulaw, true);
    ASSERT_EQ(back.length(), 160);
    for (int i = 0; i < 80; i++)
      heard.push_back(static_cast<int16_t>(static_cast<uint8_t>(back[2 * i]) |
                                           (static_cast<uint8_t>(back[2 * i + 1]) << 8)));
  }
  // Skip the first half second (the coder settles), then count rising zero crossings over
  // the remaining 1.5 s and measure the level.
  int crossings = 0;
  double energy = 0;
  for (size_t i = 4000; i < heard.size(); i++) {
    if (heard[i - 1] < 0 && heard[i] >= 0) crossings++;
    energy += double(heard[i]) * heard[i];
  }
  double seconds = (heard.size() - 4000) / 8000.0;
  EXPECT_NEAR(crossings / seconds, 440, 10);
  double rms = std::sqrt(energy / (heard.size() - 4000));
  EXPECT_NEAR(20 * std::log10(rms / (8000 / std::sqrt(2.0))), 0, 3);
}

}  // namespace
