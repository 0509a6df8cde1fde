// The generator and the data folder it fills: files made once, an operator's own files never
// replaced, a changed row made again, the size of each language printed.
#include <gtest/gtest.h>

#include <string>

#include "support/audio_measure.h"
#include "support/test_support.h"
#include "tests/audio/prompt_table.h"

namespace {

using audio_test::generator;
using test_support::read_file;
using test_support::write_file;

class generator_folder : public ::testing::Test {
protected:
  std::string dir, table;
  void SetUp() override {
    if (!test_support::have_program("espeak-ng") || !test_support::have_program("sox"))
      GTEST_SKIP() << "espeak-ng or sox is not installed";
    dir = test_support::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    table = dir + "/table.tsv";
  }
  void set_table(std::string const& german_seven) {
    write_file(table, "$a/seven.wav\ten\tseven\n$a/seven.wav\tde\t" + german_seven +
                          "\n$t/ringback.wav\ten\t@tone 400+450 0.4 0.2 0.4 2.0\n"
                          "$t/ringback.wav\tde\t@tone 425 1.0 4.0\n"
                          "$t/ringback.wav\tus\t@tone 440+480 2.0 4.0\n");
  }
  // The generator's output; fails the test on a non-zero exit.
  std::string run() {
    std::string out;
    int rc = test_support::run_command(
        generator() + " --table " + table + " --out " + dir + "/data 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  std::string file(std::string const& path) { return read_file(dir + "/data/" + path); }
};

TEST_F(generator_folder, makes_each_file_once_where_its_prefix_points) {
  set_table("sieben");
  std::string out = run();
  EXPECT_NE(out.find("made 5 of 5 files"), std::string::npos) << out;
  for (char const* path : {"audio_en/seven.wav", "audio_de/seven.wav", "audio_en/ringback.wav",
                           "audio_de/ringback.wav", "audio_us/ringback.wav"})
    EXPECT_FALSE(test_support::wav_pcm_samples(file(path)).empty()) << path;
  // The size of each folder, and the time the set took.
  for (char const* folder : {"audio_en", "audio_de", "audio_us"})
    EXPECT_NE(out.find(std::string("make_audio: ") + folder), std::string::npos) << out;
  EXPECT_NE(out.find(" s ("), std::string::npos) << out;
  std::string const before = file("audio_de/seven.wav");
  out = run();
  EXPECT_NE(out.find("made 0 of 5 files"), std::string::npos) << out;
  EXPECT_TRUE(file("audio_de/seven.wav") == before);
}

TEST_F(generator_folder, never_replaces_an_operators_recording) {
  set_table("sieben");
  // The operator's own recording, there before the first start.
  test_support::run_command("mkdir -p " + dir + "/data/audio_en");
  write_file(dir + "/data/audio_en/seven.wav", "the operator's recording");
  std::string out = run();
  EXPECT_NE(out.find("keeping audio_en/seven.wav"), std::string::npos) << out;
  EXPECT_TRUE(file("audio_en/seven.wav") == "the operator's recording");
  EXPECT_FALSE(file("audio_de/seven.wav").empty());

  // A recording put over a file the generator made, later: kept too, even when its row changes.
  write_file(dir + "/data/audio_de/seven.wav", "a German recording");
  set_table("sieben, bitte");
  out = run();
  EXPECT_TRUE(file("audio_de/seven.wav") == "a German recording") << out;
  EXPECT_TRUE(file("audio_en/seven.wav") == "the operator's recording");
}

TEST_F(generator_folder, leaves_a_folder_in_a_files_place_alone) {
  set_table("sieben");
  test_support::run_command("mkdir -p " + dir + "/data/audio_de/seven.wav");
  std::string out = run();
  EXPECT_NE(out.find("keeping audio_de/seven.wav"), std::string::npos) << out;
  EXPECT_FALSE(file("audio_en/seven.wav").empty());
}

TEST_F(generator_folder, remakes_its_own_file_when_the_row_changes) {
  set_table("sieben");
  run();
  std::string const first = file("audio_de/seven.wav");
  std::string const ringback = file("audio_us/ringback.wav");
  set_table("sieben sieben sieben");
  std::string out = run();
  EXPECT_NE(out.find("made 1 of 5 files"), std::string::npos) << out;
  std::string const second = file("audio_de/seven.wav");
  // Three words last longer than one.
  EXPECT_GT(second.size(), first.size() * 2);
  EXPECT_TRUE(file("audio_us/ringback.wav") == ringback);
}

}  // namespace
