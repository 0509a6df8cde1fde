// Fuzzes the SRTP and SRTCP receive paths with arbitrary packets: the first byte picks the tag
// length (0, 4 or 10), RTP or RTCP, and whether the packet first goes through a sender, so that
// both forged and genuine packets with odd headers reach the header parser, the tag check and
// the replay window.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/srtp.h"

namespace {

srtp_context fresh_context() {
  static uint8_t const key[30] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f,
                                  0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39, 0x0e, 0xc6, 0x75, 0xad,
                                  0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};
  srtp_context context;
  context.init(str(key, 16), str(key + 16, 14), 0);
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  static int const tags[] = {0, 4, 10, 10};
  int tag_length = tags[data[0] & 3];
  bool through_sender = data[0] & 4;
  bool rtcp = data[0] & 8;
  if (rtcp && tag_length == 0) tag_length = 10;
  data++;
  size--;

  static srtp_context sender = fresh_context();
  static srtp_context receiver = fresh_context();
  // Keep some state across inputs (the replay window), but start over now and then.
  static unsigned runs = 0;
  if (++runs % 1000 == 0) receiver = fresh_context();

  std::vector<uint8_t> buffer(size + 32);
  if (size) memcpy(buffer.data(), data, size);
  size_t length = size;
  if (through_sender) {
    size_t protected_length = 0;
    bool ok =
        rtcp ? sender.protect_rtcp(buffer.data(), length, buffer.size(), tag_length,
                                   protected_length)
             : sender.protect(buffer.data(), length, buffer.size(), tag_length, protected_length);
    if (ok) length = protected_length;
  }
  size_t out_length = 0;
  srtp_status status = rtcp ? receiver.unprotect_rtcp(buffer.data(), length, tag_length, out_length)
                            : receiver.unprotect(buffer.data(), length, tag_length, out_length);
  if (status == srtp_status::ok && out_length > length) __builtin_trap();
  return 0;
}
