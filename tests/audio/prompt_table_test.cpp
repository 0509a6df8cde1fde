// The table of sound files (audio/prompts.tsv) against the code that plays them, and the
// generator's refusal of faulty rows.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/audio/prompt_table.h"

namespace {

std::string const source_dir = VELMORA_SOURCE_DIR;

using audio_test::generator;

// file ("$a/bi_1.wav") -> the languages the table has rows for.
std::map<std::string, std::set<std::string>> table_files() {
  std::map<std::string, std::set<std::string>> files;
  for (auto const& row : audio_test::read_prompt_table()) files[row.file].insert(row.language);
  return files;
}

// Folders of the source tree that hold no daemon code.
bool skipped_folder(std::string const& name) {
  static std::set<std::string> const skipped = {"tests", "fuzz", "bench", "audio", "script",
                                                 "cmake", "data"};
  return name.empty() || name[0] == '.' || name.compare(0, 5, "build") == 0 ||
         skipped.count(name) != 0;
}

void source_files(std::string const& dir, bool top, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!(top && skipped_folder(name)) && name[0] != '.') source_files(path, false, out);
    } else if (!top && name.size() > 2 &&
               (name.compare(name.size() - 4, 4, ".cpp") == 0 ||
                name.compare(name.size() - 2, 2, ".h") == 0)) {
      out.push_back(path);
    }
  }
  ::closedir(d);
}

// Every sound file the daemon's code plays, with the first place that names it. Play lists
// name files as "$a/NAME.wav", "$t/NAME.wav" or "$m/NAME.wav"; the spelled characters are
// suffixes ("/bi_star.wav") that a language prefix is put in front of.
std::map<std::string, std::string> played_files(std::set<std::string>& suffix_names) {
  std::map<std::string, std::string> played;
  std::vector<std::string> files;
  source_files(source_dir, true, files);
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::string const& path : files) {
    std::string const text = test_support::read_file(path);
    // Each ".wav" and the name before it: "$a/NAME.wav" or a literal "/NAME.wav".
    for (size_t at = text.find(".wav"); at != std::string::npos; at = text.find(".wav", at + 4)) {
      size_t begin = at;
      while (begin > 0 && name_char(text[begin - 1])) begin--;
      if (begin == at || begin < 1 || text[begin - 1] != '/') continue;
      std::string const name = text.substr(begin, at - begin);
      if (begin >= 3 && text[begin - 3] == '$' && std::strchr("atm", text[begin - 2]) != nullptr) {
        int line = 1 + int(std::count(text.begin(), text.begin() + long(at), '\n'));
        played.emplace(text.substr(begin - 3, at + 4 - (begin - 3)),
                       path.substr(source_dir.size() + 1) + ":" + std::to_string(line));
      } else if (begin >= 2 && text[begin - 2] == '"' && at + 4 < text.size() &&
                 text[at + 4] == '"') {
        suffix_names.insert(name);
      }
    }
  }
  return played;
}

// Names the code puts together from parts rather than writing out: the spoken numbers, days,
// months and keys, and the default music source "moh.wav", which the music-on-hold code
// places under "$m/".
std::set<std::string> composed_files() {
  std::set<std::string> files = {"$m/moh.wav", "$a/bi_press_star.wav", "$a/bi_press_pound.wav",
                                 "$a/bi_1n.wav", "$a/bi_100.wav", "$a/bi_1000.wav",
                                 "$a/bi_2000.wav"};
  for (int n = 0; n <= 23; n++) files.insert("$a/bi_" + std::to_string(n) + ".wav");
  for (int n = 20; n <= 90; n += 10) files.insert("$a/bi_" + std::to_string(n) + ".wav");
  for (int day = 1; day <= 31; day++) files.insert("$a/bi_" + std::to_string(day) + "th.wav");
  for (int key = 0; key <= 9; key++) files.insert("$a/bi_press_" + std::to_string(key) + ".wav");
  for (char const* m : {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                        "nov", "dec"})
    files.insert(std::string("$a/bi_") + m + ".wav");
  return files;
}

TEST(prompt_table, lists_every_file_the_code_plays) {
  auto const table = table_files();
  ASSERT_GT(table.size(), 200u) << "audio/prompts.tsv is missing or nearly empty";
  std::set<std::string> suffixes;
  auto played = played_files(suffixes);
  // The scan must see the play lists that exist today, or it proves nothing.
  EXPECT_TRUE(played.count("$t/ringback.wav")) << "the source scan found no play list";
  for (std::string const& f : composed_files()) played.emplace(f, "(composed by the code)");
  for (auto const& [file, where] : played)
    EXPECT_TRUE(table.count(file)) << where << " plays " << file << ", which audio/prompts.tsv lacks";
  std::set<std::string> names;
  for (auto const& [file, languages] : table)
    names.insert(file.substr(3, file.size() - 7));
  for (std::string const& name : suffixes)
    EXPECT_TRUE(names.count(name)) << "the code plays \"/" << name
                                   << ".wav\" under a language, and audio/prompts.tsv lacks it";
}

TEST(prompt_table, ships_english_and_german_and_three_tone_languages) {
  auto const table = table_files();
  std::set<std::string> const speech = {"en", "de"}, tones = {"en", "de", "us"};
  ASSERT_TRUE(table.count("$t/ringback.wav"));
  EXPECT_EQ(table.at("$t/ringback.wav"), tones);
  ASSERT_TRUE(table.count("$a/bi_1.wav"));
  EXPECT_EQ(table.at("$a/bi_1.wav"), speech);
  // The settings scan registers these optional prompts when they exist: they ship.
  for (char const* name : {"aa_sales", "aa_other_inquiries", "mb_to_move2", "mb_enter_choice2",
                           "mb_to_mark_urgent", "mb_to_mark_private"})
    EXPECT_TRUE(table.count(std::string("$a/") + name + ".wav")) << name;
}

TEST(prompt_table, passes_the_generators_check) {
  std::string out;
  EXPECT_EQ(test_support::run_command(generator() + " --check 2>&1", &out), 0) << out;
}

// A faulty row stops the generator with exit code 2 and a message that names its line, before
// any file is made.
TEST(prompt_generator, refuses_faulty_rows) {
  struct case_ {
    char const* table;
    char const* message;
  };
  case_ const cases[] = {
      {"$a/x.wav\tfr\tBonjour\n", "unknown language \"fr\""},
      {"$q/x.wav\t-\tx\n", "unknown prefix \"$q/\""},
      {"$a/x.wav\ten\t  \n$a/x.wav\tde\tHallo\n", "empty text"},
      {"$a/x.wav\ten\tHello\n", "has no row for de"},
      {"$a/x.wav en Hello\n", "expected 3 fields"},
      {"aa_x.wav\ten\tHello\n", "must look like $a/NAME.wav"},
      {"$m/x.wav\t-\tspoken words\n", "only $a/ files are spoken"},
      {"$m/x.wav\t-\t@beep 3\n", "unknown sound \"@beep\""},
      {"$m/x.wav\t-\t@noise 1\n$m/x.wav\t-\t@noise 2\n", "repeats line 2"},
      {"$m/x.wav\t-\t@tone 5000 1\n", "at or above 4000 Hz"},
      {"$m/x.wav\t-\t@tone 400 -1\n", "must be above 0"},
      {"$m/x.wav\t-\t@music 1e9\n", "longer than 120 s"},
  };
  std::string const dir = test_support::scratch_dir("faulty_rows");
  for (case_ const& c : cases) {
    std::string const table = dir + "/table.tsv";
    test_support::write_file(table, std::string("# a comment\n") + c.table);
    std::string out;
    int rc = test_support::run_command(
        generator() + " --table " + table + " --out " + dir + "/out 2>&1", &out);
    EXPECT_EQ(rc, 2) << c.table << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.table << out;
    bool const names_line = out.find(table + ":2: ") != std::string::npos ||
                            out.find(table + ":3: ") != std::string::npos;
    EXPECT_TRUE(names_line) << "no line number: " << out;
    struct stat st {};
    EXPECT_NE(::stat((dir + "/out").c_str(), &st), 0) << "files were made despite the fault";
  }
}

}  // namespace
