// A scratch folder for the fuzz targets that read and write files: made under /tmp, and removed
// with everything in it when the target exits normally. A target that crashes leaves it behind,
// with the files the failing input wrote.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace fuzz_support {

inline std::string& scratch_folder_name() {
  static std::string name;
  return name;
}

inline int remove_scratch_entry(char const* path, struct stat const*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

inline void remove_scratch_folder() {
  nftw(scratch_folder_name().c_str(), remove_scratch_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes "/tmp/<prefix>-XXXXXX" once and returns its name; with `enter`, it also becomes the
// working folder. Aborts when the folder cannot be made or entered.
inline std::string const& make_scratch_folder(char const* prefix, bool enter = true) {
  std::string& name = scratch_folder_name();
  if (name.empty()) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    name = pattern;
    atexit(remove_scratch_folder);
  }
  if (enter && chdir(name.c_str()) != 0) abort();
  return name;
}

}  // namespace fuzz_support
