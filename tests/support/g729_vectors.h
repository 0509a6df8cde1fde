// The G.729 reference data in tests/codecs/data/g729 (its README says how each file was made):
// the standard's tables, and for each stream NAME the frames NAME.g729 (10 bytes each), the
// reference decoder's output NAME.ref.raw and, where there is one, the input NAME.in.raw (both
// 16-bit little-endian samples at 8 kHz).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace g729_vectors {

// The streams whose parity bits are all right: the reference decoder's output for them is the
// plain decoding, with nothing concealed.
inline char const* const parity_right[] = {
    "vectors/white",      "vectors/pink",      "vectors/sweep",    "vectors/square",
    "vectors/speech",     "vectors/burst",     "vectors/dtmf",     "vectors/random_parity_ok",
    "itu_vectors/algthm", "itu_vectors/fixed", "itu_vectors/tame", "itu_vectors/test",
};

// The bytes of a file of the reference data ("vectors/white.g729"); "" when it is missing.
inline std::string file(std::string const& name) {
  return test_support::read_file(test_support::source_path("codecs/data/g729/" + name));
}

inline std::vector<int16_t> samples(std::string const& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  return out;
}

}  // namespace g729_vectors
