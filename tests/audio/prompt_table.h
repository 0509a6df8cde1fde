// The sound table (audio/prompts.tsv) and its generator (audio/make_audio.py), for the tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace audio_test {

// One row of the table: the file as the code plays it ("$a/bi_1.wav"), its language and text.
struct prompt_row {
  std::string file, language, text;
  // Where the data folder holds it: "audio_en/bi_1.wav", "audio_moh/moh.wav".
  std::string path() const {
    return (file[1] == 'm' ? std::string("audio_moh") : "audio_" + language) + "/" + file.substr(3);
  }
};

inline std::vector<prompt_row> read_prompt_table() {
  std::vector<prompt_row> rows;
  std::istringstream in(
      test_support::read_file(std::string(VELMORA_SOURCE_DIR) + "/audio/prompts.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || a < 4) continue;
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return rows;
}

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
