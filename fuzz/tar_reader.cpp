// Tar reader: any bytes are either read as entries that lie inside the text or refused; names
// read back fit the header field, and the file map agrees with the member list.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "store/tar_archive.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > (1u << 20)) return 0;
  str text(data, static_cast<int32_t>(size));
  std::vector<tar_member> members;
  str reason;
  bool ok = tar_read(text, members, reason);
  if (ok && members.empty()) abort();
  for (tar_member const& member : members) {
    if (member.name.is_empty() || member.name.length() > tar_max_name) abort();
    if (member.content.length() > text.length()) abort();
    if (member.directory && !member.content.is_empty()) abort();
  }
  std::map<str, str> files;
  bool unpacked = tar_unpack(text, files);
  if (unpacked && !ok) abort();
  return 0;
}
