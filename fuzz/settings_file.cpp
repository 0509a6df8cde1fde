// Fuzz target for the settings file reader: any bytes as "pbx.xml" load without a crash, every
// setting keeps a value, and what is saved reads back to the same settings.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "core/setting_values.h"
#include "store/settings.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-settings");
  return true;
}

void write_settings(uint8_t const* data, size_t size) {
  FILE* f = std::fopen("pbx.xml", "wb");
  if (f == nullptr) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  write_settings(data, size);
  load_settings();
  std::vector<str> first;
  for (int i = 0; i < setting_count; i++) first.push_back(get_setting(setting(i)));
  str const saved = settings_file_text();
  write_settings(reinterpret_cast<uint8_t const*>(saved.peek()), size_t(saved.length()));
  load_settings();
  for (int i = 0; i < setting_count; i++)
    if (get_setting(setting(i)) != first[size_t(i)]) std::abort();
  return 0;
}
