// SRTP protect and unprotect packets per second: ours against libsrtp2, with 20 ms G.711
// packets (12-byte header, 160-byte payload) and an 80-bit tag.
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/srtp.h"
#include "ratio_reporter.h"

namespace {

// Measures protecting and unprotecting 172-byte packets with our context and with a libsrtp2
// session, both keyed from one 30-byte string. The protect runs stamp a rising sequence number
// into a template packet in each iteration. The unprotect runs work through a batch that our own
// sender protected beforehand, so both receivers get identical bytes. The stack buffer is refilled
// before each call because the packet is transformed in place.
constexpr int tag_length = 10;
constexpr size_t payload_size = 160;
constexpr size_t batch = 4096;  // packets protected ahead for the unprotect runs

// The first 16 bytes are the AES key and the other 14 the salt. libsrtp reads all 30 through one
// pointer, while our context takes the two parts separately.
std::string const key_material("0123456789abcdef0123456789abcd", 30);

// Lays out a fixed RTP header: 0x80 is version 2 with no padding, extension or CSRC entries, the
// sequence number is big-endian (0x1234 gives 0x12, 0x34), and the timestamp in bytes 4 to 7 keeps
// the 0x55 filler.
std::string rtp_packet(uint16_t sequence) {
  std::string p(12 + payload_size, '\x55');
  p[0] = static_cast<char>(0x80);
  p[1] = 0;
  p[2] = static_cast<char>(sequence >> 8);
  p[3] = static_cast<char>(sequence);
  p[8] = 0x11, p[9] = 0x22, p[10] = 0x33, p[11] = 0x44;
  return p;
}

srtp_context our_context() {
  srtp_context context;
  context.init(str(key_material.data(), 16), str(key_material.data() + 16, 14), 0);
  return context;
}

srtp_t libsrtp_session(bool inbound) {
  // srtp_init must come before the first srtp_create; the static makes it run once however many
  // sessions are made.
  static bool initialised = srtp_init() == srtp_err_status_ok;
  (void)initialised;
  srtp_policy_t policy;
  // Clears the policy fields not set below, among them the next pointer, which srtp_create follows
  // as a list.
  memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = reinterpret_cast<unsigned char*>(const_cast<char*>(key_material.data()));
  policy.window_size = 128;
  srtp_t session = nullptr;
  srtp_create(&session, &policy);
  return session;
}

void BM_srtp_protect_ours(benchmark::State& state) {
  srtp_context context = our_context();
  std::string packet = rtp_packet(0);
  uint8_t buffer[256];
  uint16_t sequence = 0;
  size_t out = 0;
  for (auto _ : state) {
    memcpy(buffer, packet.data(), packet.size());
    buffer[2] = static_cast<uint8_t>(sequence >> 8), buffer[3] = static_cast<uint8_t>(sequence);
    sequence++;
    // The tag turns 172 bytes into 182, which fits the 256-byte buffer.
    bool ok = context.protect(buffer, packet.size(), sizeof buffer, tag_length, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_srtp_protect_ref(benchmark::State& state) {
  srtp_t session = libsrtp_session(false);
  std::string packet = rtp_packet(0);
  uint8_t buffer[256];
  uint16_t sequence = 0;
  for (auto _ : state) {
    memcpy(buffer, packet.data(), packet.size());
    buffer[2] = static_cast<uint8_t>(sequence >> 8), buffer[3] = static_cast<uint8_t>(sequence);
    sequence++;
    // srtp_protect overwrites the length with the protected size, so it is set again for each
    // packet.
    int length = static_cast<int>(packet.size());
    srtp_err_status_t status = srtp_protect(session, buffer, &length);
    benchmark::DoNotOptimize(status);
  }
  srtp_dealloc(session);
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> protected_batch() {
  srtp_context sender = our_context();
  std::vector<std::string> packets;
  // 4096 stays below 65536, so no sequence number repeats within a batch.
  for (size_t i = 0; i < batch; i++) {
    str packet(rtp_packet(static_cast<uint16_t>(i)).data(), static_cast<int>(12 + payload_size));
    if (!sender.protect(packet, tag_length)) break;
    packets.emplace_back(packet.data(), static_cast<size_t>(packet.length()));
  }
  return packets;
}

// Every packet is fresh to the replay window: the receiver starts over after each batch.
void BM_srtp_unprotect_ours(benchmark::State& state) {
  std::vector<std::string> packets = protected_batch();
  srtp_context context = our_context();
  uint8_t buffer[256];
  size_t next = 0, out = 0;
  for (auto _ : state) {
    if (next == packets.size()) {
      state.PauseTiming();
      context = our_context();
      next = 0;
      state.ResumeTiming();
    }
    std::string const& packet = packets[next++];
    memcpy(buffer, packet.data(), packet.size());
    srtp_status status = context.unprotect(buffer, packet.size(), tag_length, out);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_srtp_unprotect_ref(benchmark::State& state) {
  std::vector<std::string> packets = protected_batch();
  srtp_t session = libsrtp_session(true);
  uint8_t buffer[256];
  size_t next = 0;
  for (auto _ : state) {
    if (next == packets.size()) {
      state.PauseTiming();
      // The old session has already seen these sequence numbers and would report them as replays.
      // The pause keeps the rebuild out of the measured time.
      srtp_dealloc(session);
      session = libsrtp_session(true);
      next = 0;
      state.ResumeTiming();
    }
    std::string const& packet = packets[next++];
    memcpy(buffer, packet.data(), packet.size());
    int length = static_cast<int>(packet.size());
    srtp_err_status_t status = srtp_unprotect(session, buffer, &length);
    benchmark::DoNotOptimize(status);
  }
  srtp_dealloc(session);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_srtp_protect_ours);
BENCHMARK(BM_srtp_protect_ref);
BENCHMARK(BM_srtp_unprotect_ours);
BENCHMARK(BM_srtp_unprotect_ref);

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
