// `str`: the one string value of the system. Every text, SIP message, file image, table cell
// and binary buffer is a `str`.
//
// A `str` is a small handle viewing the bytes [begin, end) of a shared storage block. Copying a
// `str`, or taking a substring, line, field or word of it, never copies bytes: the new handle
// joins the ring of handles that share the block. Bytes are copied only when a handle whose
// block is shared is written to (copy-on-write) or when a new value is built. The last handle to
// leave a block returns it to its size class.
//
// Values are bytes: no character set, zero bytes allowed, never implicitly terminated (use
// `c_str` for a terminated pointer). Positions and lengths are signed 32-bit byte offsets from
// the start of the view. Comparisons are by unsigned byte value; case-insensitive operations
// concern ASCII letters only.
//
// Threads: one handle must not be used by two threads at once, but the handles of one ring may
// belong to different threads. The links of a ring are guarded by the ring lock of its block,
// one of a few striped leaf locks chosen by the block's address; a handle alone in its ring
// leaves it, moves or is copied without locking (nobody else can reach it). Each thread keeps a short free list
// per small size class and hands its surplus back to the shared lists, which are guarded by
// the allocator lock (a leaf lock too); no two string locks are ever held together except by
// `str_lock`. Reading a view (length, bytes, compare, search) takes no lock.
//
// Raw pointers (`data`, `writable_data`, `c_str`) stay valid until the handle they came from is
// changed or destroyed.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <functional>

class str;

// Header of a storage block; `capacity` data bytes follow it directly.
struct str_block {
  str_block* next_in_class;  // every block ever obtained for the class, newest first
  str_block* next_free;      // the class's free list, while the block is free
  str* owner;                // one handle of the ring using the block; null while free
  int32_t capacity;          // data bytes
  uint32_t flags;            // bit 0: pinned (a raw pointer into the block was handed out)

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

enum : uint32_t { str_block_pinned = 1 };

// One of the 16 size classes of string blocks.
struct str_size_class_record {
  int32_t capacity;      // 2^(7+i) - 84 data bytes for class i
  str_block* free_list;  // first free block
  str_block* blocks;     // every block ever obtained for the class
  int32_t count;         // number of blocks ever obtained for the class
};

class str {
public:
  str_block* block;  // null for a handle without storage
  str* next;         // sharing ring; a handle alone (or without a block) points to itself
  str* prev;
  int32_t begin;  // first byte of the view, index into the block's data
  int32_t end;    // one past the last byte

  // ---- Handle life and sharing --------------------------------------------------------
  constexpr str() : block(nullptr), next(this), prev(this), begin(0), end(0) {}
  // Copies, moves and the end of a handle are inline for the cases that need no ring lock (an
  // empty handle; a moved handle alone in its ring): most handles of a parsed message are one
  // or the other.
  str(str const& other) : block(nullptr), next(this), prev(this), begin(0), end(0) {
    if (other.block) share_from(other);
  }
  str(str&& other) noexcept : block(nullptr), next(this), prev(this), begin(0), end(0) {
    if (!other.block) return;
    if (__atomic_load_n(&other.next, __ATOMIC_ACQUIRE) != &other) {
      adopt(other);
      return;
    }
    // Alone: no other handle, so no other thread, reaches the block.
    block = other.block;
    block->owner = this;
    begin = other.begin;
    end = other.end;
    other.block = nullptr;
    other.begin = other.end = 0;
  }
  str& operator=(str const& other) {
    // A ring's block changes only under its own handles' operations once threads run, so
    // this test needs no lock.
    if (other.block == block) {
      begin = other.begin;
      end = other.end;
      return *this;
    }
    return assign_other_block(other);
  }
  str& operator=(str&& other) noexcept {
    if (!block && !other.block) {
      begin = end = 0;  // the views of handles without a block are empty
      return *this;
    }
    return move_assign(other);
  }
  ~str() {
    if (block) leave_block();
  }

  // Joins `source`'s ring; only on a handle that holds no block.
  void share_from(str const& source);
  // Leaves the ring (releasing the block when alone); the handle is empty afterwards. Inline
  // for a handle without a block: the many cells, buffers and fields cleared while empty.
  void reset() {
    if (block) leave_block();
    begin = 0;
    end = 0;
  }
  void clear() { reset(); }
  // Sets block to null and begin = end = 0 (constructors only).
  void init_empty() {
    block = nullptr;
    begin = 0;
    end = 0;
  }

  int32_t length() const { return end - begin; }
  bool is_empty() const { return end == begin; }

  // ---- Growing and raw access ---------------------------------------------------------
  // Makes the view n bytes longer, in a block that only this handle uses; the new bytes are
  // unspecified and the caller writes them. Copies the bytes first when the block is shared
  // or too small. A value past 2 GiB ends the process.
  void extend(int32_t n);
  // Read pointer to the view's first byte; not terminated. Never null.
  char const* data() const;
  char const* raw_data() const { return data(); }
  // Read pointer for a short scan: does not pin the block, so it is valid only until any
  // handle of this ring next changes or is destroyed. Never null.
  char const* peek() const { return block ? block->bytes() + begin : str_empty_buffer_ptr(); }
  // Write pointer to the view's first byte; the handle gets a private block first.
  char* writable_data();
  // Zero-terminated pointer: a zero byte is stored just past the view (the value does not
  // change, but the handle may get a private block).
  char const* c_str();

  // ---- Construction ---------------------------------------------------------------------
  str(char const* s);             // null or "" gives an empty str
  str(void const* p, int32_t n);  // n <= 0: empty; p null: n unspecified bytes to fill
  str(char c, int32_t count);     // count copies of c
  str(unsigned char c, int32_t count);
  str(char c1, char c2);
  str(char c1, char c2, char c3);
  str(char c1, char c2, char c3, char c4);  // e.g. a packed IPv4 address
  str(int value, int width);                // decimal, zero-padded to width (sign counts)
  str(unsigned value, int width);

  // ---- Numbers ---------------------------------------------------------------------------
  // Skips blanks and tabs, an optional '+', then an optional '-', then reads digits
  // (wrapping in 32 bits); 0 when there is no digit. Trailing bytes are ignored.
  int to_int() const;
  unsigned to_unsigned() const;  // the same without '-'
  // Optional blanks/tabs, optional '-', digits, optional blanks/tabs, nothing else.
  bool is_number() const;

  // ---- Byte access and substrings (results share the block) -----------------------------
  // The byte at index as 0..255; 0 outside the view.
  int char_at(int32_t index) const;
  unsigned char operator[](int32_t index) const {
    return static_cast<unsigned char>(char_at(index));
  }
  str substr_from(int32_t offset) const;
  // A negative offset is added to the count and then taken as 0; a negative count runs to
  // the end; a count of 0 or nothing left gives `str::null`.
  str substr(int32_t offset, int32_t count) const;
  str left(int32_t n) const { return substr(0, n); }
  str right(int32_t n) const;

  // ---- Searching --------------------------------------------------------------------------
  // Smallest position of needle; -1 when absent. An empty value gives -1, an empty needle 0.
  int32_t find(str const& needle) const;
  int32_t find_char(char c, int32_t from = 0) const;  // -1 when absent
  bool contains_char(char c) const;

  // ---- Comparisons (unsigned bytes) --------------------------------------------------------
  // Key order of every ordered container: bytewise, a proper prefix is less.
  bool operator<(str const& other) const;
  bool operator==(str const& other) const { return equals(other); }
  bool operator!=(str const& other) const { return !equals(other); }
  // Exact equality with a zero-terminated string (no allocation).
  bool operator==(char const* s) const { return equals_bytes_cstr(s); }
  bool operator!=(char const* s) const { return !equals_bytes_cstr(s); }
  bool equals(str const& other) const;
  bool equals_bytes(void const* p, int32_t n) const;
  bool equals_bytes_cstr(char const* s) const;  // exact equality
  // Prefix test used against literals: true when `s` begins with this value's bytes
  // (a null `s` equals only an empty value). Test longer literals first.
  bool equals_cstr(char const* s) const;
  bool equals_nocase(str const& other) const;
  bool equals_nocase_cstr(char const* s) const;  // exact length, ASCII case ignored
  bool equals_bytes_nocase(void const* p, int32_t n) const;
  bool starts_with(char const* prefix) const;  // this value begins with prefix
  bool starts_with_nocase(char const* prefix) const;

  // ---- Editing (copy-on-write through extend) -----------------------------------------------
  str& operator+=(str const& other);  // appending a str to itself doubles the old bytes
  str& operator+=(char c) {
    append_char(c);
    return *this;
  }
  str& operator+=(char const* s);  // s never null
  void append_bytes(void const* p, int32_t n);
  void append_char(char c) {
    // Fast path: this handle alone owns its block and there is room (no lock needed).
    if (block && __atomic_load_n(&next, __ATOMIC_ACQUIRE) == this && end < block->capacity) {
      block->bytes()[end++] = c;
      return;
    }
    append_char_slow(c);
  }
  // A negative index changes nothing; past the end the value grows with zero bytes.
  void set_char(int32_t index, char c);
  str to_upper() const;  // shares the block when nothing changes
  str to_lower() const;
  // As long as the longer operand; bytes past the shorter operand are 0.
  static str bitwise_xor(str const& a, str const& b);
  static str bitwise_and(str const& a, str const& b);

  // ---- Lines, fields, words and trimming (results share the block) ---------------------
  // Lines end at CR, LF, CRLF or LFCR; with fold, CRLF followed by blank or tab continues
  // the line. line_start(n) is the length when there are fewer lines.
  int32_t line_start(int32_t n, bool fold) const;
  int32_t line_end(int32_t n, bool fold) const;
  str line(int32_t n) const;  // folded, without its line end; `str::null` past the end
  // Removes and returns the first (folded) line without its line end.
  str pop_line();
  // Field n split at one separator byte (runs count as one, leading ones skipped); a field
  // also ends at CR or LF. field_rest runs to the end of the text.
  str field(int32_t n, char separator) const;
  str field_rest(int32_t n, char separator) const;
  // Word n split at any byte of `set` (runs count as one, leading ones skipped).
  str word(int32_t n, str const& set) const;
  str word_rest(int32_t n, str const& set) const;
  str trim(str const& set) const;
  str trim_left(str const& set) const;
  str trim_right(str const& set) const;
  str trim_char(char c) const;
  str trim_left_char(char c) const;

  // A view [from, to) of this value sharing its block; empty views keep the block too.
  str view(int32_t from, int32_t to) const;

  // ---- Static strings (built before main, live for the whole process) -------------------
  static str null;     // empty, no block
  static str lws;      // " \t\r\n"
  static str crlf;     // "\r\n"
  static str space;    // " "
  static str newline;  // "\n"
  static str t;        // "true"
  static str f;        // "false"
  static str c_file;   // "file"
  static str c_dir;    // "dir"
  static str slash;    // "/" for the path utilities
  static str dot;      // "."
  static str dot_dot;  // ".."

  // ---- Allocator state (guarded by the allocator lock) ------------------------------------
  static str_size_class_record block_size[16];
  static int64_t allocated_size;  // sum of the capacities of all blocks ever obtained

private:
  static char const* str_empty_buffer_ptr();
  void append_char_slow(char c);
  void take_new_block(int32_t n);  // for constructors: allocate n bytes, view = [0, n)
  void adopt(str& other);          // move: take other's place in its ring
  void leave_block();              // reset of a handle with a block; leaves begin and end
  str& assign_other_block(str const& other);
  str& move_assign(str& other);
};

str operator+(str const& a, str const& b);

// The number at the start of d[0, len) as str::to_int reads it; for readers of raw bytes.
int int_of_bytes(char const* d, int32_t len);

// Offset in d[0, len) at which line n starts, as str::line_start does; for scanners that walk
// raw bytes.
int32_t line_start_in(char const* d, int32_t len, int32_t n, bool fold);
// Offset of the first CR or LF in d[from, len); len when there is none.
int32_t find_line_break(char const* d, int32_t from, int32_t len);

// True when byte c is one of the bytes of `set`.
bool char_in_set(char c, str const& set);

// Hash of the bytes, for unordered containers.
struct str_hash {
  size_t operator()(str const& s) const;
};

template <>
struct std::hash<str> {
  size_t operator()(str const& s) const { return str_hash()(s); }
};

// ---- Memory counters (guarded by the allocator lock; never decreased) ------------------------
extern int64_t allocated_memory;  // bytes obtained from malloc for blocks, headers included
extern int64_t freed_memory;      // bytes of large blocks given back, headers included
extern int32_t str_large_blocks;  // large blocks ever obtained

// Empty-view data: `str::data` of a handle without a block points here (256 zero bytes).
extern char const str_empty_buffer[256];
extern char const str_empty_cstr[1];

// ---- Ring primitives and allocator -------------------------------------------------------
// Takes every string lock (the allocator lock, then each ring lock in turn), so that no ring
// and no counter changes until str_unlock: for the memory dump and the status figures. No
// `str` may be built, copied or destroyed in between.
void str_lock();
void str_unlock();
// The ring primitives: the caller holds the ring lock of `other`'s (or `handle`'s) block.
void add_to_list(str* handle, str* other);
void remove_from_list(str* handle);
// Handles of the ring; the caller holds its ring lock (or knows no other thread uses it).
int32_t count_references(str const* handle);
void compress(str* handle);  // only while single-threaded; the caller holds the ring lock
int str_size_class(int64_t n);  // 0..15, or 16 for a large block
int32_t str_class_capacity(int size_class);
// A block of at least n bytes owned by `owner`, and its return. Any thread, holding no string
// lock (they take the allocator lock themselves when the thread's own list cannot serve).
str_block* str_block_allocate(str* owner, int64_t n);
void str_block_release(str_block* block);

// "sum:" then " capacity/count" per class, then " large-block-count". Any thread; takes the
// allocator lock for the copy of the counts (never call it between str_lock and str_unlock).
str str_memory_statistics();
