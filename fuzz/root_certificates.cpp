// Fuzz target for the trusted-root loader: any bytes as a ".cer" file of the "certs" folder
// load without a crash; every authority found has a common name and a DER name.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/scratch_folder.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-roots");
  if (mkdir("certs", 0700) != 0) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  FILE* f = std::fopen("certs/fuzz.cer", "wb");
  if (f == nullptr) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  root_ca.clear();
  clear_trusted_roots();
  load_root_certificates();
  for (auto const& [common_name, name] : root_ca)
    if (common_name.is_empty() || name.length() < 2 || uint8_t(name[0]) != 0x30) std::abort();
  return 0;
}
