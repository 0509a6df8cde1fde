// libFuzzer target: datagrams at a music-on-hold RTP port, whose sockets take packets from any
// sender. Each input is one datagram; the first byte moves the arrival clock (so the sender
// guard sees both quick and late second senders), the rest is the datagram, header and all.
// Two ports read the ring after every packet, one from the start and one joining later, so the
// drift checks and wrap-around run against whatever the packets wrote.
#include <cstddef>
#include <cstdint>

#include "codecs/codec_registry.h"
#include "media/music_on_hold.h"

namespace {

constexpr int32_t music_port = 40999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = [] {
    init_codecs("0 8 3 2 9 18");
    return true;
  }();
  (void)ready;
  static int64_t clock_ms = 1000000;
  static moh_source early, late;
  static int inputs = 0;
  if (inputs++ % 1000 == 0) {
    moh_rtps.clear();
    // No sockets: the handler is called as the media thread calls it.
    moh_rtps[music_port].port = music_port;
    early.open("rtp:40999");
  }
  if (size == 0) return 0;
  clock_ms += data[0];
  str datagram(reinterpret_cast<char const*>(data + 1), int32_t(size - 1));
  receive_moh(music_port, datagram, rtimestamp::from_ms(clock_ms));
  if (inputs % 7 == 0) late.open("rtp:40999");
  (void)early.read(160);
  (void)late.read(data[0] & 1 ? 160 : 158);
  return 0;
}
