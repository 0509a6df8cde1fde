// libFuzzer target: SDP parsing, the check of a received description, lookups and writing.
#include <cstddef>
#include <cstdint>

#include "sip/syntax/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  sdp_session sdp(str(data, int(size)));
  (void)sdp_fault_text(check_sdp(sdp));
  (void)sdp.get_audio_direction();
  for (auto& m : sdp.media_lines) {
    (void)m.get_rtpmap(0);
    (void)m.get_attributes(str("crypto"));
    m.remove_rtpmap(101);
  }
  sdp_session again(sdp.to_text(false));
  (void)again.to_text(true);
  return 0;
}
