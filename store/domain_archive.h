// The domain archive: one domain carried from one exchange to another as a tar archive holding
// the document "domain.xml" and the domain's audio files as members named "1", "2", "3" ...
//
// Row ids do not survive the move, so the document names the rows it points to (dial plan,
// music-on-hold source, trunk, account) and the import turns the names back into ids once every
// row exists. A file column holds the number of the member with the file's content; the import
// writes the member to a path of its own choosing ("recordings/...") and stores that path.
//
// Document: "<?xml version=\"1.0\"?>" CR LF, then one `domain` element holding, in this order,
// `domains` (the domain row), `alias` (its names), `adrbook` (the domain's address book), `users`
// (each account: its row bare, `primary`, `pd`, `alias`, `ad`, and a `body` with its type row),
// `trunks`, `dial_plan` (with `dial_plan_entry` children) and `button_list` (with `buttons`).
// Every value is XML-escaped.
//
// Control half only, with pbx_mutex held by the caller (the web request serving the download or
// the upload).
#pragma once

#include <map>
#include <set>
#include <vector>

#include "core/str.h"

using row_map = std::map<str, str>;     // column name -> value
using member_map = std::map<str, str>;  // archive member name -> content

// Member name of the document, served name of a download.
extern str const domain_document_name;  // "domain.xml"
extern str const domain_download_name;  // "domain.tar"

// ---- Export

// The whole archive of a domain. Reads rows and files only; changes nothing.
str export_domain(int domain);
// The document alone, with the file contents it refers to collected in `files`.
str export_domain_document(int domain, member_map& files);
// The column elements of a row (values escaped, empty values left out), wrapped in `tag` unless
// it is empty.
str columns_element(row_map const& row, str const& tag);
// One file column on export: a missing or empty file removes the column; otherwise the content
// becomes member `counter` (then incremented) and the column holds that member's name.
void export_archive_file(str const& path, str const& column, row_map& row, member_map& files,
                         int& counter);

// ---- Import

// Reads an archive written by export_domain into `domain`, a domain just created: settings,
// address book, accounts with their type rows, files, messages and address books, trunks, dial
// plans and button lists. The domain keeps its own name and names. False (logged) when the
// upload is not a readable archive holding a `domain` document; nothing is imported then. An
// account that cannot be created is skipped with its rows and files; the rest goes on.
[[nodiscard]] bool import_domain(int domain, str const& archive);
// One `users` element; `co_line_rows` collects the new `colines` rows, whose `trunk` still holds
// a trunk name.
void import_account(int domain, str const& element, member_map const& files,
                    std::set<int>& co_line_rows);
// One file column on import: when the column names a member with content, the content is
// written to `path` and the column becomes `path`; otherwise the column is removed, so a value
// from the archive never stays behind as a path. True when a file was written.
bool import_archive_file(str const& column, row_map& row, member_map const& files, str const& path);

// The readers below take a run of elements (the body of an element) and visit its elements in
// document order.
//
// Fills `row` (emptied first) with one entry per element of `text`: name -> decoded body, a
// later element overwriting an earlier one.
void read_child_columns(str const& text, row_map& row);
// The same, but elements named `child` go into `list` instead, as their whole raw text.
void split_list_body(str const& text, row_map& row, str const& child, std::vector<str>& list);
// The same with two names and two lists.
void split_account_body(str const& text, row_map& row, str const& name_a, std::vector<str>& list_a,
                        str const& name_b, std::vector<str>& list_b);
