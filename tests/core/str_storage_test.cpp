// Storage of `str`: sharing rings, copy-on-write, size classes, pinning, compress, counters.
// These run single-threaded (the process never clears single_threaded here).

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/lock.h"
#include "core/str.h"

namespace {

// Goes through peek() rather than data(): the pinning test below shows that a block whose data()
// was taken stays uncompressed.
std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }

int class_of(str const& s) { return s.block ? str_size_class(s.block->capacity) : -1; }

}  // namespace

TEST(str_storage, default_handle_is_an_empty_ring_of_itself) {
  // A handle without a block is a ring of one: next and prev point back at itself, so
  // count_references gives 1, not 0.
  str s;
  EXPECT_EQ(s.block, nullptr);
  EXPECT_EQ(s.next, &s);
  EXPECT_EQ(s.prev, &s);
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.data(), str_empty_buffer);
  EXPECT_EQ(s.c_str(), str_empty_cstr);
  EXPECT_EQ(count_references(&s), 1);
}

TEST(str_storage, copies_and_substrings_share_one_block) {
  str a("hello world");
  str b(a);
  str c = a.substr(6, 5);
  EXPECT_EQ(a.block, b.block);
  EXPECT_EQ(a.block, c.block);
  EXPECT_EQ(count_references(&a), 3);
  EXPECT_EQ(s_of(c), "world");
  {
    str d(c);
    EXPECT_EQ(count_references(&a), 4);
  }
  EXPECT_EQ(count_references(&a), 3);
}

TEST(str_storage, copying_empty_never_touches_a_ring) {
  str empty;
  str a("x");
  str b(empty);
  EXPECT_EQ(b.block, nullptr);
  a = empty;
  EXPECT_EQ(a.block, nullptr);
  EXPECT_EQ(a.next, &a);
}

TEST(str_storage, assigning_same_block_moves_only_the_view) {
  str a("abcdef");
  str b(a);
  str_block* blk = a.block;
  // The temporary substring is a third member of the ring until this statement ends; after it only
  // a and b are left, hence the count of 2.
  a = a.substr(2, 2);
  EXPECT_EQ(a.block, blk);
  EXPECT_EQ(s_of(a), "cd");
  EXPECT_EQ(count_references(&b), 2);
}

TEST(str_storage, append_to_shared_copies_and_leaves_others_alone) {
  str a("abc");
  str b(a);
  b += 'd';
  EXPECT_NE(a.block, b.block);
  EXPECT_EQ(s_of(a), "abc");
  EXPECT_EQ(s_of(b), "abcd");
  EXPECT_EQ(count_references(&a), 1);
  EXPECT_EQ(count_references(&b), 1);
  EXPECT_EQ(b.block->capacity, 44);
}

TEST(str_storage, repeated_appends_reuse_spare_capacity) {
  str a;
  a.append_char('x');
  str_block* blk = a.block;
  // One byte is in already, so 43 more fill the 44 bytes of class 0 exactly, and up to here the
  // block must not change.
  for (int i = 0; i < 43; i++) a.append_char('x');
  EXPECT_EQ(a.block, blk);
  a.append_char('y');  // 45 bytes: exact-fit class 1
  EXPECT_NE(a.block, blk);
  EXPECT_EQ(a.block->capacity, 172);
  EXPECT_EQ(a.length(), 45);
}

TEST(str_storage, size_classes_at_their_edges) {
  struct {
    int64_t n;
    int size_class;
  } const cases[] = {{0, 0},   {44, 0},   {45, 1},       {172, 1},
                     {173, 2}, {4012, 5}, {4194220, 15}, {4194221, 16}};
  for (auto const& c : cases) EXPECT_EQ(str_size_class(c.n), c.size_class) << c.n;
  // Each capacity is a power of two less 84: 128 - 84 = 44, 256 - 84 = 172, up to 4194304 - 84 =
  // 4194220. One byte more than the last gives 16, the result for large blocks, which has no entry
  // here.
  int const capacities[16] = {44,    172,   428,    940,    1964,   4012,    8108,    16300,
                              32684, 65452, 130988, 262060, 524204, 1048492, 2097068, 4194220};
  for (int i = 0; i < 16; i++) EXPECT_EQ(str_class_capacity(i), capacities[i]);
}

TEST(str_storage, large_blocks_are_rounded_and_freed) {
  int32_t large_before = str_large_blocks;
  int64_t freed_before = freed_memory;
  int capacity;
  {
    str big(nullptr, 4194221);
    ASSERT_NE(big.block, nullptr);
    capacity = big.block->capacity;
    EXPECT_EQ(capacity, 4227072);
    EXPECT_EQ(str_large_blocks, large_before + 1);
  }
  EXPECT_EQ(freed_memory - freed_before, capacity + static_cast<int64_t>(sizeof(str_block)));
}

TEST(str_storage, released_class_block_is_reused_without_counting) {
  str_block* blk;
  {
    str a(nullptr, 900);  // class 3
    blk = a.block;
  }
  int32_t count_before = str::block_size[3].count;
  int64_t memory_before = allocated_memory;
  // 900 and 930 both lie in class 3 (429 to 940 bytes), so the block just released serves this
  // request although the lengths differ. Neither counter moves, since nothing new is obtained.
  str b(nullptr, 930);
  EXPECT_EQ(b.block, blk);
  EXPECT_EQ(str::block_size[3].count, count_before);
  EXPECT_EQ(allocated_memory, memory_before);
}

// The thread keeps a few free blocks of each small class and hands its surplus back to the
// shared lists: blocks made and dropped in bursts are used again in every class, never obtained
// anew for each burst (the class that keeps a single block once lost one of every two dropped).
TEST(str_storage, blocks_dropped_in_bursts_are_used_again_in_every_class) {
  for (int size_class = 0; size_class < 9; size_class++) {
    int32_t const bytes = str_class_capacity(size_class);
    auto burst = [bytes] {
      std::vector<str> held;
      // Reserving first keeps the vector from moving its handles as it grows; all 80 blocks are
      // dropped together when held goes out of scope.
      held.reserve(80);
      for (int i = 0; i < 80; i++) held.emplace_back(nullptr, bytes);
    };
    burst();
    int32_t const obtained = str::block_size[size_class].count;
    for (int round = 0; round < 20; round++) burst();
    EXPECT_EQ(str::block_size[size_class].count, obtained) << "class " << size_class;
  }
}

TEST(str_storage, c_str_of_a_full_class0_block_moves_to_class1) {
  std::string text(44, 'q');
  str a(text.data(), 44);
  EXPECT_EQ(a.block->capacity, 44);
  // The terminator needs a 45th byte, which class 0 does not have, so the text moves to class 1.
  // The length stays 44 because the terminator is not part of the value.
  char const* p = a.c_str();
  EXPECT_EQ(a.block->capacity, 172);
  EXPECT_EQ(std::string(p), text);
  EXPECT_EQ(a.length(), 44);
}

TEST(str_storage, c_str_of_shared_value_gets_private_copy) {
  str a("abc");
  str b = a.substr(0, 2);
  // Terminating b in place would put a zero over the 'c' that a still shows.
  char const* p = b.c_str();
  EXPECT_STREQ(p, "ab");
  EXPECT_EQ(s_of(a), "abc");  // the shared block was not written
  EXPECT_NE(a.block, b.block);
}

TEST(str_storage, destroying_the_long_view_compresses_short_ones) {
  str v1, v2;
  {
    std::string text(3000, 'a');
    for (int i = 0; i < 3000; i++) text[i] = static_cast<char>('a' + i % 26);
    str whole(text.data(), 3000);
    EXPECT_EQ(class_of(whole), 5);
    v1 = whole.substr(100, 10);
    v2 = whole.substr(200, 10);
  }
  // The two views cover bytes 100 to 209 of the old block. That span of 110 bytes moves as one
  // piece, so they still share a block: class 1 is the smallest that holds it, v1 starts at 0 and
  // v2 at 200 - 100 = 100.
  EXPECT_EQ(v1.block, v2.block);
  EXPECT_EQ(v1.block->capacity, 172);
  EXPECT_EQ(v1.begin, 0);
  EXPECT_EQ(v2.begin, 100);
  EXPECT_EQ(s_of(v1), std::string("wxyzabcdef"));
}

TEST(str_storage, pinned_blocks_are_not_compressed) {
  str v1;
  char const* raw;
  {
    str whole(std::string(3000, 'z').c_str());
    v1 = whole.substr(100, 10);
    // Taking data() pins the block: compressing it later would leave raw pointing at memory the
    // string no longer uses.
    raw = v1.data();
  }
  EXPECT_EQ(v1.block->capacity, 4012);
  EXPECT_EQ(raw, v1.peek());
}

TEST(str_storage, rings_of_eighteen_views_are_not_compressed) {
  str views[18];
  {
    str whole(std::string(3000, 'z').c_str());
    for (auto& v : views) v = whole.substr(0, 5);
  }
  EXPECT_EQ(views[0].block->capacity, 4012);

  // With 17 handles left after whole is gone, the block is compressed. The views all show the same
  // 5 bytes, so class 0 is enough.
  str few[17];
  {
    str whole(std::string(3000, 'z').c_str());
    for (auto& v : few) v = whole.substr(0, 5);
  }
  EXPECT_EQ(few[0].block->capacity, 44);
}

TEST(str_storage, move_takes_the_place_in_the_ring) {
  str a("shared text");
  str b(a);
  // The new handle takes the place of b in the ring instead of joining it, so the count stays 2
  // and b ends as an empty ring of itself.
  str c(std::move(b));
  EXPECT_EQ(b.block, nullptr);
  EXPECT_EQ(b.next, &b);
  EXPECT_EQ(count_references(&a), 2);
  EXPECT_EQ(c.block, a.block);
  str d;
  d = std::move(c);
  EXPECT_EQ(count_references(&a), 2);
  EXPECT_EQ(s_of(d), "shared text");
}

TEST(str_storage, statistics_text_lists_every_class) {
  str text = str_memory_statistics();
  std::string s = s_of(text);
  int64_t sum = 0;
  // Widened before the multiplication, so capacity times count cannot overflow 32 bits. Large
  // blocks are not in this sum; only their number follows at the end.
  for (auto const& c : str::block_size) sum += static_cast<int64_t>(c.capacity) * c.count;
  std::string expect = std::to_string(sum) + ":";
  for (auto const& c : str::block_size)
    expect += " " + std::to_string(c.capacity) + "/" + std::to_string(c.count);
  expect += " " + std::to_string(str_large_blocks);
  EXPECT_EQ(s, expect);
}

TEST(str_storage, static_strings_hold_their_values) {
  EXPECT_TRUE(str::null.is_empty());
  EXPECT_EQ(s_of(str::lws), " \t\r\n");
  EXPECT_EQ(s_of(str::crlf), "\r\n");
  EXPECT_EQ(s_of(str::space), " ");
  EXPECT_EQ(s_of(str::newline), "\n");
  EXPECT_EQ(s_of(str::t), "true");
  EXPECT_EQ(s_of(str::f), "false");
  EXPECT_EQ(s_of(str::c_file), "file");
  EXPECT_EQ(s_of(str::c_dir), "dir");
}

TEST(str_storage, writable_data_unshares_before_writing) {
  str a("abc");
  str b(a);
  b.writable_data()[0] = 'X';
  EXPECT_EQ(s_of(a), "abc");
  EXPECT_EQ(s_of(b), "Xbc");
}
