// The disk side of the table store: row files, "index.txt", loading and the export records.
//
// Layout of a table directory: "index.txt" holds the next row id in decimal without a line end;
// "<id>.xml" holds one row: the XML declaration, CR LF, then <row> with one child per non-empty
// column in name order, or <row/> when every value is empty.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/log.h"
#include "core/xml_element.h"
#include "store/table.h"

namespace {

char const xml_declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

void log_store(int level, std::string const& text) {
  if (log_enabled(log_general, level))
    log_message(log_general, level, str(text.c_str()), str::null);
}

std::string to_std(str const& text) {
  return std::string(text.data(), static_cast<size_t>(text.length()));
}

bool ends_with(std::string const& text, char const* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool only_blanks(str const& text) {
  char const* p = text.data();
  for (int i = 0; i < text.length(); i++)
    if (!xml_is_space(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Cuts the next complete element off `rest`, skipping leading blanks. An incomplete element
// (a truncated file) gives false.
bool cut_complete(str& rest, str& piece) {
  while (rest.length() > 0 && xml_is_space(static_cast<unsigned char>(rest.data()[0])))
    rest = rest.substr_from(1);
  piece = xml_cut_element(rest);
  return !piece.is_empty();
}

// Finds the root element of a row file, passing over the declaration and comments. Fails when
// the text is truncated, holds no element, or has anything but blanks after the root.
bool row_root(str const& text, xml_element& root) {
  str rest = text;
  str piece;
  while (!rest.is_empty()) {
    if (!cut_complete(rest, piece)) return false;
    xml_element element(piece, 0);
    if (element.name().is_empty()) continue;
    root = element;
    return only_blanks(rest);
  }
  return false;
}

}  // namespace

bool create_row_file(str const& content, str const& path) {
  str name = to_forward_slashes(path);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char const* p = content.data();
  size_t left = size_t(content.length());
  bool written = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  if (::close(fd) != 0) written = false;
  if (!written) ::unlink(name.c_str());
  return written;
}

str table::row_file_name(int row_id) const {
  // Written into one text of its final size: every committed row asks for its file's name.
  // The id's digits are written backwards from the end of the tail (no format string read).
  char tail[32];
  char* at = tail + sizeof tail;
  static char const suffix[] = ".xml";
  at -= sizeof suffix - 1;
  std::memcpy(at, suffix, sizeof suffix - 1);
  bool const negative = row_id < 0;
  unsigned id = negative ? 0u - unsigned(row_id) : unsigned(row_id);
  do {
    *--at = char('0' + id % 10);
    id /= 10;
  } while (id != 0);
  if (negative) *--at = '-';
  *--at = '/';
  int const n = int(tail + sizeof tail - at);
  str path(nullptr, name.length() + n);
  char* out = path.writable_data();
  if (name.length() > 0) std::memcpy(out, name.peek(), size_t(name.length()));
  std::memcpy(out + name.length(), at, size_t(n));
  return path;
}

str table::index_file_name() const { return name + str("/index.txt"); }

str row_file_text(table const& source, int row_id) {
  // The cells are read in place and measured escaped first; the text is then written into one
  // buffer of its final size, each cell escaped straight into it. Nothing changes the row
  // meanwhile, so the bytes read stay valid.
  struct piece {
    str const* column;
    char const* bytes;
    int32_t length;
    int64_t escaped;
  };
  piece on_stack[128];
  std::vector<piece> on_heap;
  piece* cells = on_stack;
  size_t count = 0;
  auto row = source.rows.find(row_id);
  size_t length = sizeof xml_declaration - 1;
  if (row != source.rows.end()) {
    if (source.columns.size() > std::size(on_stack)) {
      on_heap.resize(source.columns.size());
      cells = on_heap.data();
    }
    for (int number : source.columns_by_name) {
      piece& cell = cells[count];
      row->second.peek_cell(number, cell.bytes, cell.length);
      if (cell.length == 0) continue;
      str const& column = source.column_names[size_t(number)];
      cell.column = &column;
      cell.escaped = xml_escaped_length(cell.bytes, cell.length);
      length += 2 * size_t(column.length()) + 5 + size_t(cell.escaped);
      count++;
    }
  }
  static char const open_row[] = "<row>", close_row[] = "</row>", empty_row[] = "<row/>";
  length += count == 0 ? sizeof empty_row - 1 : sizeof open_row - 1 + sizeof close_row - 1;
  str text(nullptr, int32_t(length));
  char* out = text.writable_data();
  auto put = [&out](char const* bytes, size_t n) {
    std::memcpy(out, bytes, n);
    out += n;
  };
  put(xml_declaration, sizeof xml_declaration - 1);
  if (count == 0) {
    put(empty_row, sizeof empty_row - 1);
    return text;
  }
  put(open_row, sizeof open_row - 1);
  for (size_t i = 0; i < count; i++) {
    piece const& cell = cells[i];
    size_t name_length = size_t(cell.column->length());
    put("<", 1);
    put(cell.column->peek(), name_length);
    put(">", 1);
    if (cell.escaped == cell.length)
      put(cell.bytes, size_t(cell.length));
    else
      out = xml_escape_to(out, cell.bytes, cell.length);
    put("</", 2);
    put(cell.column->peek(), name_length);
    put(">", 1);
  }
  put(close_row, sizeof close_row - 1);
  return text;
}

bool table::write_row(int row_id, bool notify) {
  if (row_id <= 0 || !persistent) return true;
  bool ok = true;
  if (!name.is_empty()) {
    auto it = rows.find(row_id);
    if (it == rows.end()) {
      ok = remove_existing_file(row_file_name(row_id));
    } else if (it->second.dirty) {
      // A failed write keeps the row dirty so that the next commit writes it again.
      str text = row_file_text(*this, row_id);
      str path = row_file_name(row_id);
      ok = (it->second.fresh && create_row_file(text, path)) || write_file(text, path);
      if (ok) it->second.dirty = it->second.fresh = false;
    }
    if (ok)
      failed_rows.erase(row_id);
    else
      failed_rows.insert(row_id);
  }
  if (compact_rows) {
    auto it = rows.find(row_id);
    if (it != rows.end()) it->second.make_compact();
  }
  if (notify && change_callback != nullptr) change_callback(*this, row_id);
  return ok;
}

void table::set_live(int row_id, str const& column, str const& value) {
  set(row_id, column, value, false, false);
  defer_live_row(row_id);
}

void table::set_live(int row_id, char const* column, str const& value) {
  set(row_id, column, value, false, false);
  defer_live_row(row_id);
}

void table::defer_live_row(int row_id) {
  auto it = rows.find(row_id);
  if (it == rows.end()) return;
  if (persistent && !name.is_empty() && it->second.dirty) deferred_rows.insert(row_id);
  if (change_callback != nullptr) change_callback(*this, row_id);
}

bool table::write_deferred_rows() {
  bool ok = true;
  std::set<int> ids;
  ids.swap(deferred_rows);
  for (int id : ids) {
    auto it = rows.find(id);
    // A removed row's file went with it; a row committed since is clean.
    if (it == rows.end() || !it->second.dirty) continue;
    if (!write_row(id, false)) ok = false;
  }
  return ok;
}

bool table::write_next_id() {
  if (!persistent || saved_next_id == next_id_value || name.is_empty()) return true;
  int value = next_id_value;
  if (id_block > 1) {
    // Every id below the saved value is reserved already.
    if (next_id_value < saved_next_id) return true;
    value = next_id_value - 1 > max_row_id + 1 - id_block ? max_row_id + 1
                                                          : next_id_value - 1 + id_block;
  }
  bool ok = write_file(str(value, 0), index_file_name());
  // Only a successful write counts: otherwise the next change or retry writes it again.
  if (ok) saved_next_id = value;
  next_id_write_failed = !ok;
  return ok;
}

void table::read_next_id() {
  str text = read_file(index_file_name(), true);
  next_id_value = 1;
  if (text.is_empty()) return;
  char const* p = text.data();
  char const* end = p + text.length();
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  long long value = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9' && digits < 11; p++, digits++)
    value = value * 10 + (*p - '0');
  // The file holds at most the id one above the highest row id the store accepts.
  if (value < 1 || value > max_row_id + 1LL) {
    log_store(2, "Store: " + to_std(index_file_name()) + " holds no usable next row id");
    return;
  }
  next_id_value = static_cast<int>(value);
}

void table::load(str const& directory) {
  version++;
  for (auto& entry : indexes) entry.second.clear();
  rows.clear();
  for (table_tally& t : tallies) t.rows_by_key.clear();
  failed_rows.clear();
  next_id_value = 1;
  name = directory;
  read_next_id();
  if (!persistent) return;

  std::string path = to_std(directory);
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);

  int highest = 0;
  for (auto const& file : names) {
    if (ends_with(file, ".xml")) {
      int id = parse_row_id(file.data(), file.data() + file.size() - 4);
      if (id > 0) {
        if (load_row(id) && id > highest) highest = id;
        continue;
      }
    }
    // A temporary file is what an interrupted write left behind; its target is intact.
    if (ends_with(file, temporary_file_suffix)) {
      if (remove_existing_file(str((path + "/" + file).c_str())))
        log_store(5, "Store: removed unfinished file " + path + "/" + file);
    } else if (ends_with(file, ".xml")) {
      log_store(2, "Store: ignoring " + path + "/" + file + ": not a row file name");
    }
  }
  // A missing, damaged or hand-made "index.txt" must not make new_row hand out a loaded id.
  if (highest >= next_id_value) {
    log_store(2, "Store: " + path + ": next row id raised to " + std::to_string(highest + 1));
    next_id_value = highest + 1;
    (void)write_next_id();
  }
}

bool table::load_row(int row_id) {
  if (row_id <= 0 || row_id > max_row_id) return false;
  str text = read_file(row_file_name(row_id), false);
  if (text.is_empty()) return false;
  if (load_row_text(row_id, text)) return true;
  log_store(1, "Store: " + to_std(row_file_name(row_id)) + " is not a valid row file, skipped");
  return false;
}

bool table::load_row_text(int row_id, str const& text) {
  if (row_id <= 0 || row_id > max_row_id) return false;
  xml_element root(false);
  if (!row_root(text, root) || !root.name().equals_bytes_cstr("row")) return false;
  str body = root.body();
  std::vector<std::pair<int, str>> values;
  str piece;
  while (!body.is_empty()) {
    if (!cut_complete(body, piece)) {
      if (only_blanks(body)) break;
      return false;  // a child element is cut short
    }
    xml_element child(piece, 0);
    int number = child.name().is_empty() ? -1 : column_index(child.name());
    if (number >= 0) values.emplace_back(number, child.decoded_body());
  }
  bool existed = has_row(row_id);
  table_row& row = existed ? rows[row_id] : add_empty_row(row_id);
  version++;
  tally_row(row, -1);
  // An index entry finds its value in the row: it leaves before the cells change.
  for (auto& [number, index] : indexes) {
    index.remove(entry_of(row, index));
    if (row.index_entries) row.index_entries[size_t(index.slot)] = table_index::none;
  }
  std::vector<str> cells = row.cell_values();
  if (cells.size() < columns.size()) cells.resize(columns.size());
  for (auto& [number, value] : values) cells[size_t(number)] = value;  // a later child wins
  row.assign(cells);
  if (compact_rows) row.make_compact();
  tally_row(row, 1);
  for (auto& [number, index] : indexes) index_cell(index, row_id, row);
  return true;
}

str table::export_records() const {
  str quoted_name = xml_quote(name);
  str text = str("<DeleteTable table=") + quoted_name + str("/>");
  for (auto const& [id, row] : rows) {
    text += str("<SetEntry table=") + quoted_name + str(" row=\"") + str(id, 0) + str("\">");
    for (auto const& [column, number] : columns)
      text += str("<Column name=") + xml_quote(column) + str(">") + xml_escape(row.cell(number)) +
              str("</Column>");
    text += str("</SetEntry>");
  }
  return text;
}

int table::retry_failed_writes() {
  std::vector<int> ids(failed_rows.begin(), failed_rows.end());
  for (int id : ids) (void)write_row(id, false);
  if (next_id_write_failed) (void)write_next_id();
  return static_cast<int>(failed_rows.size()) + (next_id_write_failed ? 1 : 0);
}
