// Fuzz target for configuration import and restore: the input is applied as a Config document
// (DeleteTable, SetSetting and SetEntry records) and restored as a backup archive, whose
// member names must stay inside the data folder. Runs in a scratch folder of its own.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_folder.h"
#include "store/config_archive.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-config");
  load_settings();
  load_database();
  return true;
}

// A restore may write only below the scratch folder: nothing named by a member escapes it.
void check_nothing_escaped() {
  struct stat st;
  if (::stat("/tmp/velmora-fuzz-escaped", &st) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  str input(data, int(size));
  (void)apply_config_document(input);
  (void)restore_configuration_archive(input);
  check_nothing_escaped();
  fuzz_support::make_scratch_folder("velmora-fuzz-config");  // back into it
  return 0;
}
