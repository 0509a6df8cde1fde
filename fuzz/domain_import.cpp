// Domain import: any document, in an archive with a few file members, imports into a new domain
// without crashing, keeps the domain's name, links every new account to that domain, and never
// leaves a file column pointing anywhere but at a file of our own in "recordings/".
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "fuzz/scratch_folder.h"
#include "store/domain_admin.h"
#include "store/domain_archive.h"
#include "store/schema.h"
#include "store/tar_archive.h"
#include "store/web_session.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-import");
  load_database();
  return true;
}

void check_file_columns(table& t, std::initializer_list<char const*> columns) {
  for (int r = t.first_row(); r != 0; r = t.next_row(r))
    for (char const* c : columns) {
      str v = t.get(r, str(c));
      if (!v.is_empty() && !v.starts_with("recordings/")) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  for (auto const& entry : table_catalogue) entry.object->clear();
  web_session admin;
  admin.access = web_session::access_admin;
  int d = create_domain(admin, str("fuzz.example"), str());
  if (d == 0) std::abort();
  tar_archive archive;
  (void)tar_add_file(archive, domain_document_name, str(data, static_cast<int32_t>(size)));
  (void)tar_add_file(archive, str("1"), str("one"));
  (void)tar_add_file(archive, str("2"), str("two"));
  (void)import_domain(d, tar_finish(archive));
  if (domains.get(d, str("name")) != "fuzz.example") std::abort();
  for (int u = users.first_row(); u != 0; u = users.next_row(u))
    if (users.get(u, str("domain")).to_int() != d) std::abort();
  check_file_columns(attendants, {"wavfile", "wf1", "wf2", "wf3", "wf4", "wf5"});
  check_file_columns(ivrnodes, {"wavfile"});
  check_file_columns(acds, {"wavfile0", "wavfile5", "wavfile9"});
  check_file_columns(messages, {"filename"});
  check_file_columns(extensions, {"personal"});
  return 0;
}
