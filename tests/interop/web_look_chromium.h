// The look of every built-in page in a real browser: one kind of login per test, each against a
// daemon of its own as script/server starts it, run by tests/interop/data/chromium_look.py
// (widths 390 and 1,280 px, English and German, axe-core injected into each English page).
// The photographs stay in the test's folder, under "look-ROLE/", for review.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/interop/daemon_pages_process.h"

namespace web_look_test {

// axe-core's script, as script/setup installs it; empty when it is missing.
inline std::string axe_script() {
  std::string path = test_support::source_path("interop/web_audit/node_modules/axe-core/axe.min.js");
  return std::filesystem::exists(path) ? path : std::string();
}

// Why the browser tests cannot run here; null when they can.
inline char const* missing_program() {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    return "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) return "no daemon binary";
  return nullptr;
}

// Runs the page checks of `role` (admin, domain, user, console); the script's output.
inline std::string run_look(std::string const& role) {
  std::string axe = axe_script();
  EXPECT_FALSE(axe.empty()) << "axe-core is not installed: script/setup installs it";
  daemon_process daemon;
  EXPECT_TRUE(daemon.start("web_look_" + role)) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string shots = std::filesystem::current_path().string() + "/look-" + role;
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  int status = test_support::run_command(
      "timeout 500 python3 " + test_support::source_path("interop/data/chromium_look.py") +
          " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " " + role +
          " " + test_support::source_path("../web/server/builtin/dict.txt") + " " +
          (axe.empty() ? std::string("-") : axe) + " 2>&1",
      &out);
  EXPECT_EQ(status, 0) << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 3000);
  return out;
}

// How many pages the script checked in `language` ("ok N pages in LANGUAGE"); 0 when it did not
// say.
inline int pages_checked(std::string const& out, std::string const& language) {
  std::string tail = " pages in " + language + "\n";
  size_t at = out.find(tail);
  if (at == std::string::npos) return 0;
  size_t start = out.rfind("ok ", at);
  return start == std::string::npos ? 0 : std::atoi(out.c_str() + start + 3);
}

// Every page of the list was photographed at both widths in both languages.
inline void expect_photographs(std::string const& role, std::initializer_list<char const*> pages) {
  std::string shots = std::filesystem::current_path().string() + "/look-" + role;
  for (char const* page : pages)
    for (char const* language : {"en-", "de-"})
      for (char const* width : {"-390.png", "-1280.png"})
        EXPECT_EQ(test_support::read_file(shots + "/" + language + page + width).substr(0, 4),
                  "\x89PNG")
            << language << page << width;
}

}  // namespace web_look_test
