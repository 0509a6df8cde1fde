/*
 * Shuffles a 256-entry table under the key, then XORs data with bytes picked from it while the
 * table keeps changing. rc4_setup() has to run before the first crypt call, and data must be
 * processed in stream order, because every byte advances the state.
 */
#include "crypto/rc4.h"

int rc4_setup(rc4_state& state, str const& key) {
  auto k = reinterpret_cast<uint8_t const*>(key.data());
  int key_length = key.length();
  state.i = state.j = 0;
  for (int n = 0; n < 256; n++) state.s[n] = n;
  int j = 0;
  for (int n = 0, position = 0; n < 256; n++) {
    int key_byte = key_length > 0 ? k[position] : 0;
    j = (j + state.s[n] + key_byte) & 255;
    int t = state.s[n];
    state.s[n] = state.s[j];
    state.s[j] = t;
    // Wraps to the start of the key; with an empty key, position stays 0.
    if (++position >= key_length) position = 0;
  }
  return 1;
}

void rc4_crypt_raw(rc4_state& state, uint8_t* data, size_t length) {
  // Indexes are masked on load: the state is copied around as plain bytes, so never trust it
  // to index the table unchecked.
  uint32_t i = static_cast<uint32_t>(state.i) & 255, j = static_cast<uint32_t>(state.j) & 255;
  int32_t* s = state.s;
  for (size_t n = 0; n < length; n++) {
    i = (i + 1) & 255;
    int32_t si = s[i];
    j = (j + static_cast<uint32_t>(si)) & 255;
    int32_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    // Two entries can add up to 510, so the sum is masked back into the table.
    data[n] ^= static_cast<uint8_t>(s[static_cast<uint32_t>(si + sj) & 255]);
  }
  state.i = static_cast<int32_t>(i);
  state.j = static_cast<int32_t>(j);
}

void rc4_crypt(str& out, rc4_state& state, str const& in) {
  str result(in.data(), in.length());
  if (result.length() > 0)
    rc4_crypt_raw(state, reinterpret_cast<uint8_t*>(result.writable_data()),
                  static_cast<size_t>(result.length()));
  // Assigned last, so out may be the same object as in.
  out = result;
}
