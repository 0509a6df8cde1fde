// Measuring audio in tests: tone cadences, the share of a frequency, levels. Audio is judged by
// what it holds, never by comparing bytes with a stored copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The 16-bit samples of a PCM WAV file's bytes (the first "data" chunk; empty when the file is
// no 16-bit PCM WAV file).
std::vector<int16_t> wav_pcm_samples(std::string const& bytes);

// RMS level in dBFS (full scale 32768); -200 for silence or no samples.
double rms_dbfs(std::vector<int16_t> const& samples, size_t from = 0, size_t to = SIZE_MAX);

// The share (0..1) of the energy of samples [from, to) that lies at `hz` (Goertzel, 8000
// samples per second). A pure tone gives about 1 at its frequency, a dual tone about 0.5 at
// each of its two.
double frequency_share(std::vector<int16_t> const& samples, double hz, size_t from = 0,
                       size_t to = SIZE_MAX);

// The longest run of 100 ms windows whose energy lies at `hz` (share above 0.7), in seconds:
// how long a tone lasted in a recording or in what a peer heard.
double tone_seconds(std::vector<int16_t> const& samples, double hz);

// On and off runs of 10 ms frames: a frame is on when its RMS is above `threshold_dbfs`.
// Each run is {on, milliseconds, first sample}.
struct audio_run {
  bool on;
  int ms;
  size_t first;
};
std::vector<audio_run> on_off_runs(std::vector<int16_t> const& samples, double threshold_dbfs = -40);

// G.711 mu-law to linear (for audio taken off the wire).
int16_t ulaw_to_linear(uint8_t byte);
// The mu-law payloads of tshark's `-T fields -e rtp.payload` output (hex digits, one packet a
// line, separators ignored), decoded in order.
std::vector<int16_t> ulaw_hex_payloads(std::string const& text);

// The RTP packets of tshark's `-T fields ... -e udp.payload` output (tab-separated fields, the
// UDP payload last, in hex): for each packet of `payload_type` (any type when negative) its line
// with the payload's hex digits in place of the datagram's, the other fields kept; every other
// line is dropped. The RTP header is read here rather than by tshark's dissectors, since tshark
// gives a datagram whose port a protocol registered (32512 is "uaudp", 12000 "llc") to that
// protocol ahead of the RTP heuristics.
std::string rtp_payload_lines(std::string const& text, int payload_type);

}  // namespace test_support
