// The main() of a test program that holds every test file of one folder. Each file is still run on
// its own, by its own process and scratch directory:
//   test_<folder> --test_file=<folder>/<name>_test.cpp [gtest flags]
// runs only the tests defined in that file, as if it were a program of its own; a negative
// --gtest_filter (-a.*:b.c) beside it leaves those out, a positive one chooses by itself. Without
// --test_file the program is a plain gtest program of the whole folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Whether <path>, as the compiler named the source, is tests/<file> of the source tree.
bool names_file(const std::string& path, const std::string& file) {
  const std::string tail = "tests/" + file;
  if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  return path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string file;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--test_file=", 12) == 0) {
      file = argv[i] + 12;
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (file.empty()) return RUN_ALL_TESTS();

  // Every test, parameterised and typed ones too, knows the file that defines it once
  // InitGoogleTest has registered them all.
  std::string chosen;
  int count = 0;
  ::testing::UnitTest* tests = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < tests->total_test_suite_count(); i++) {
    const ::testing::TestSuite* suite = tests->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); j++) {
      const ::testing::TestInfo* test = suite->GetTestInfo(j);
      if (!names_file(test->file(), file)) continue;
      if (!chosen.empty()) chosen += ':';
      chosen += std::string(test->test_suite_name()) + "." + test->name();
      count++;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "%s: no test is defined in %s\n", argv[0], file.c_str());
    return 2;
  }
  // The file's tests become the positive patterns and a filter of negative ones only is kept. A
  // positive filter stays as given: a death test's child is this program started again with the
  // same arguments and a filter that names the one test it runs.
  std::string given = GTEST_FLAG_GET(filter);
  if (given == "*") {
    GTEST_FLAG_SET(filter, chosen);
  } else if (given.rfind("-", 0) == 0) {
    GTEST_FLAG_SET(filter, chosen + given);
  }
  return RUN_ALL_TESTS();
}
