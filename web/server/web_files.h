// The built-in files: web pages, scripts, style sheets and images, mail templates, the
// dictionary, phone templates and the other files the exchange carries inside itself, and the
// one lookup every user of such a file goes through.
//
// `read_web_file` gives the file of that name in the html directory (web_file_directory) when
// the name is a plain relative path and that file is not empty, else the built-in copy; so an
// administrator replaces a built-in file by putting one of the same name into the html
// directory, and adds files the same way. The disk is read anew on every call.
//
// The registry is filled once by `register_web_files` at start-up, before any worker thread
// runs, and only read afterwards: lookups take no lock and may run on any thread.
#pragma once

#include <cstdint>
#include <map>

#include "core/str.h"

// The html directory (ends in a separator); set by main before any thread exists.
extern str web_file_directory;

// One built-in file: its bytes live for the whole process.
struct web_file_entry {
  char const* content = nullptr;
  int32_t length = 0;
};
// The registry by exact, case-sensitive name ("img/spacer.gif"). Written only at start-up.
extern std::map<str, web_file_entry> web_files;

// One file of the build's embedded set (web/server/builtin/, generated into the build).
struct embedded_web_file {
  char const* name;
  unsigned char const* content;
  int32_t length;
};
extern embedded_web_file const embedded_web_files[];
extern int const embedded_web_file_count;

// Enters every built-in file into web_files. Start-up, once, before the dictionary is loaded.
void register_web_files();
// Enters one file (an entry of the same name is replaced). The content must outlive the process.
void register_web_file(str const& name, char const* content, int32_t length);

// The content of a web file (a copy); empty, logged "Web Server: File %s not found" (web,
// level 5), when neither the html directory nor the registry has it.
str read_web_file(str const& name);
// The registry's copy alone; empty when there is none.
str builtin_web_file(str const& name);

// The built-in logo of the page header ("img/l11.gif" of the registry): a 250 by 50 GIF.
str builtin_logo();
