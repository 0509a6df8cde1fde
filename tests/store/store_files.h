// Small helpers shared by the store tests.
#pragma once

#include <filesystem>
#include <string>

#include "core/str.h"
#include "support/test_support.h"

namespace store_test {

inline str s(std::string const& text) { return str(text.c_str()); }

inline std::string text_of(str const& value) {
  return std::string(value.data(), static_cast<size_t>(value.length()));
}

// Writes a file, creating the directories on the way.
inline void put_file(std::string const& path, std::string const& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  test_support::write_file(path, content);
}

}  // namespace store_test
