// The rows of the messages table as the running exchange wrote them to its data folder, for
// the voicemail interop tests.
#pragma once

#include <dirent.h>

#include <map>
#include <regex>
#include <string>

#include "support/test_support.h"

namespace voicemail_rows_test {

// The cells of one row file of the store, entities left as they are (none of ours has any).
inline std::map<std::string, std::string> row_cells(std::string const& file) {
  std::map<std::string, std::string> row;
  std::string const text = test_support::read_file(file);
  std::regex const cell("<([a-z0-9_]+)>([^<]*)</\\1>");
  for (std::sregex_iterator i(text.begin(), text.end(), cell), end; i != end; ++i)
    row[(*i)[1]] = (*i)[2];
  return row;
}

// The rows of the messages table on disk, by row file name.
inline std::map<std::string, std::map<std::string, std::string>> message_rows(
    std::string const& dir) {
  std::map<std::string, std::map<std::string, std::string>> rows_found;
  DIR* d = ::opendir((dir + "/messages").c_str());
  if (d == nullptr) return rows_found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0 && name[0] != '_')
      rows_found[name] = row_cells(dir + "/messages/" + name);
  }
  ::closedir(d);
  return rows_found;
}

}  // namespace voicemail_rows_test
