// Runs audio/make_audio.py from the tests.
#pragma once

#include <string>

#include "support/test_support.h"

namespace audio_test {

// The generator's command line start. The interpreter is looked up once: "python3" may be a
// wrapper script (pyenv) that costs more than the generator's own start.
inline std::string generator() {
  static std::string const python = [] {
    std::string path;
    test_support::run_command("python3 -c 'import sys; print(sys.executable)'", &path);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path.empty() ? std::string("python3") : path;
  }();
  return python + " " + std::string(VELMORA_SOURCE_DIR) + "/audio/make_audio.py";
}

}  // namespace audio_test
