/*
 * Turns captured audio into 16-bit samples and measures their level, their tones and their on and
 * off times. Samples come from a WAV file's bytes or from hex dumps of mu-law packets, and the
 * measuring functions share no state. Packet dumps that hold whole datagrams go through
 * rtp_payload_lines first; any fields kept before the payload must then be cut off, because
 * ulaw_hex_payloads decodes every hex digit it meets. Tone and time figures assume one channel at
 * 8000 samples per second.
 */
#include "support/audio_measure.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "core/encoding.h"

namespace test_support {

namespace {

uint32_t le32(unsigned char const* p) {
  // Each byte is widened before the shift, so the top one cannot overflow an int. Callers make
  // sure that four bytes are there.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<int16_t> wav_pcm_samples(std::string const& bytes) {
  std::vector<int16_t> out;
  auto const* b = reinterpret_cast<unsigned char const*>(bytes.data());
  size_t const n = bytes.size();
  if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return out;
  bool pcm16 = false;
  // Walks the chunks after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size. The
  // format chunk must come before the data, or the result is empty.
  for (size_t at = 12; at + 8 <= n;) {
    uint32_t size = le32(b + at + 4);
    size_t body = at + 8;
    if (std::memcmp(b + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= n)
      pcm16 = (b[body] | b[body + 1] << 8) == 1 && (b[body + 14] | b[body + 15] << 8) == 16;
    if (std::memcmp(b + at, "data", 4) == 0) {
      if (!pcm16) return out;
      // A data size beyond the end of the file is cut to the bytes present.
      size_t end = body + size > n ? n : body + size;
      out.resize((end - body) / 2);
      if (!out.empty()) std::memcpy(out.data(), b + body, out.size() * 2);
      return out;
    }
    // Chunks are padded to even lengths: after a size of 5 the next one starts 6 bytes on.
    at = body + size + (size & 1);
  }
  return out;
}

double rms_dbfs(std::vector<int16_t> const& s, size_t from, size_t to) {
  if (to > s.size()) to = s.size();
  // Covers an empty range, which would otherwise divide by zero below.
  if (from >= to) return -200;
  double energy = 0;
  for (size_t i = from; i < to; i++) energy += double(s[i]) * s[i];
  double rms = std::sqrt(energy / double(to - from));
  // Half of full scale, an RMS of 16384, gives about -6 dBFS. Zero is caught first, since its
  // logarithm is minus infinity.
  return rms <= 0 ? -200 : 20 * std::log10(rms / 32768.0);
}

double frequency_share(std::vector<int16_t> const& s, double hz, size_t from, size_t to) {
  if (to > s.size()) to = s.size();
  if (from >= to) return 0;
  double const w = 2 * M_PI * hz / 8000.0, coeff = 2 * std::cos(w);
  double q1 = 0, q2 = 0, energy = 0;
  for (size_t i = from; i < to; i++) {
    double q0 = coeff * q1 - q2 + s[i];
    q2 = q1;
    q1 = q0;
    energy += double(s[i]) * s[i];
  }
  double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
  // A sine of amplitude A over N samples gives power (A N / 2)^2 and energy A^2 N / 2.
  double const length = double(to - from);
  // With A = 2 and N = 800 the energy is 1600 and the power 640000, so the share is 640000 / (1600
  // * 400) = 1.
  return energy <= 0 ? 0 : power / (energy * length / 2);
}

double tone_seconds(std::vector<int16_t> const& s, double hz) {
  double best = 0, run = 0;
  // Windows lie at fixed multiples of 800 samples and do not slide, so a tone that starts inside a
  // window may lose up to 0.1 s at each end. A shorter rest is ignored.
  for (size_t at = 0; at + 800 <= s.size(); at += 800) {
    run = frequency_share(s, hz, at, at + 800) > 0.7 ? run + 0.1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::vector<audio_run> on_off_runs(std::vector<int16_t> const& s, double threshold_dbfs) {
  std::vector<audio_run> runs;
  for (size_t at = 0; at + 80 <= s.size(); at += 80) {
    bool on = rms_dbfs(s, at, at + 80) > threshold_dbfs;
    // A new run starts only when the state changes, so runs alternate: 160 quiet samples and 80
    // loud ones give {off, 20, 0} and {on, 10, 160}.
    if (runs.empty() || runs.back().on != on)
      runs.push_back({on, 10, at});
    else
      runs.back().ms += 10;
  }
  return runs;
}

int16_t ulaw_to_linear(uint8_t byte) {
  // Mu-law bytes travel inverted. 0xff becomes 0 and decodes to silence; 0x00 becomes 0xff and
  // gives the lowest value, -((15 * 8 + 132) * 128 - 132) = -32124.
  byte = uint8_t(~byte);
  int const sign = byte & 0x80, exponent = (byte >> 4) & 7, mantissa = byte & 0x0f;
  int magnitude = ((mantissa << 3) + 132) << exponent;
  magnitude -= 132;
  return int16_t(sign ? -magnitude : magnitude);
}

std::vector<int16_t> ulaw_hex_payloads(std::string const& text) {
  std::vector<int16_t> out;
  unsigned hi = 0;
  bool half = false;
  for (char c : text) {
    // A lone digit at the end of a line is dropped here, so it cannot shift the pairs of the next
    // packet.
    if (c == '\n') half = false;
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    unsigned v = unsigned(hex_digit_value(static_cast<unsigned char>(c)));
    if (half) out.push_back(ulaw_to_linear(uint8_t(hi << 4 | v)));
    hi = v;
    half = !half;
  }
  return out;
}

std::string rtp_payload_lines(std::string const& text, int payload_type) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t const tab = line.rfind('\t');
    std::string const prefix = tab == std::string::npos ? "" : line.substr(0, tab + 1);
    std::string const hex = tab == std::string::npos ? line : line.substr(tab + 1);
    // hex_decode drops a lone last digit: an odd count is no datagram of tshark's.
    str const decoded =
        hex.size() % 2 == 0 ? hex_decode(str(hex.data(), int32_t(hex.size()))) : str();
    auto const* bytes = reinterpret_cast<uint8_t const*>(decoded.data());
    size_t const size = size_t(decoded.length());
    // Version 2, then the fixed header, the sources, the extension and the padding.
    if (size < 12 || bytes[0] >> 6 != 2) continue;
    // The top bit of this byte is the marker, not part of the payload type.
    if (payload_type >= 0 && (bytes[1] & 0x7f) != payload_type) continue;
    // The low four bits of the first byte count the sources, four bytes each.
    size_t from = 12 + 4 * size_t(bytes[0] & 0x0f);
    if ((bytes[0] & 0x10) != 0) {
      if (size < from + 4) continue;
      // The extension has a 4-byte header whose last two bytes give its length in 32-bit words. A
      // length past the end is caught by the check of `from` against `to`.
      from += 4 + 4 * (size_t(bytes[from + 2]) << 8 | bytes[from + 3]);
    }
    size_t to = size;
    // The last byte counts the padding, itself included. A count larger than the packet sets the
    // end to 0, and the line is dropped below.
    if ((bytes[0] & 0x20) != 0) to = bytes[size - 1] <= to ? to - bytes[size - 1] : 0;
    // Equality passes: a packet without payload keeps its line, with only the other fields.
    if (from > to) continue;
    str const payload = hex_encode(decoded.view(int32_t(from), int32_t(to)));
    out += prefix;
    if (payload.length() > 0) out.append(payload.data(), size_t(payload.length()));
    out += '\n';
  }
  return out;
}

}  // namespace test_support
