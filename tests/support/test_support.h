// Helpers shared by the tests: scratch folders, running outside programs, free loopback ports.
#pragma once

#include <string>

namespace test_support {

// Absolute path of a file under tests/ in the source tree ("core/data/invite.txt").
std::string source_path(std::string const& relative);

// A fresh empty directory below the test's working directory; removed by the next call with
// the same name, never by the test itself, so a failed test leaves its files to look at.
std::string scratch_dir(std::string const& name);

// Runs a shell command, returns its exit status (or -1) and fills `output` with its standard
// output when given.
int run_command(std::string const& command, std::string* output = nullptr);

// True when the program is on the PATH; interop tests skip themselves (GTEST_SKIP) without it.
bool have_program(std::string const& name);

// A loopback port that was free a moment ago (UDP and TCP both), for servers the test starts.
int free_port();

// Reads or writes a whole file; read gives "" when the file is missing.
std::string read_file(std::string const& path);
void write_file(std::string const& path, std::string const& content);

}  // namespace test_support
