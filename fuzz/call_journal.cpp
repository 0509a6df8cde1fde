// The journals a crashed process leaves: any bytes as the file "calls.journal" / "dialogs.journal"
// (first byte even), or as one record text (first byte odd). Opening a journal never reads past
// its file and keeps only records that fit their slots; a record text gives a call record of
// exactly 25 values or none, and a dialog record a port with a far tag and a route, or none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "callctl/call_journal.h"
#include "callport/call_port.h"
#include "callport/dialog_journal.h"
#include "core/slot_journal.h"
#include "fuzz/scratch_folder.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-call-journal");
  return true;
}

void check_record(str const& text) {
  std::vector<str> values;
  if (cut_call_record(text, 1767091263000, values) && values.size() != 25) std::abort();
  call_port port;
  str call_id;
  if (restore_journalled_dialog(text, port, call_id) &&
      (call_id.is_empty() || port.remote.tag().is_empty() || port.targets.empty()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size == 0) return 0;
  str const bytes(reinterpret_cast<char const*>(data) + 1, int(size - 1));
  if (data[0] & 1) {
    check_record(bytes);
    return 0;
  }
  FILE* f = std::fopen("fuzz.journal", "wb");
  if (f == nullptr) return 0;
  (void)std::fwrite(bytes.data(), 1, size_t(bytes.length()), f);
  std::fclose(f);
  slot_journal journal;
  if (!journal.open(str("fuzz.journal"), 4, 128)) return 0;
  for (slot_journal::left_record const& r : journal.left_records()) {
    if (r.text.length() > 128 - 8) std::abort();
    check_record(r.text);
  }
  journal.release_left();
  return 0;
}
