// Test helper: libsrtp2 initialised once for the whole test program.
#pragma once

#include <srtp2/srtp.h>

namespace media_test {

// libsrtp2 is initialised once per process and a second srtp_init fails, so every test file of
// the program asks here (one static for all of them).
inline bool libsrtp_ready() {
  static bool const initialised = srtp_init() == srtp_err_status_ok;
  return initialised;
}

}  // namespace media_test
