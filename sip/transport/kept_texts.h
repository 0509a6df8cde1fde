// Texts the SIP half keeps for a while after a call's messages (the answers kept for
// repetitions, what an answered packet's record sends again and matches by), copied one after
// another into large blocks filled in turn.
//
// Such texts are let go in about the order they were kept, tens of thousands of them 32 s
// later: a string of its own each (a block of the string allocator and a handle in the ring of
// its block) was given back cold, one by one. Here a text is written where the last one ended,
// in memory the thread wrote just before, and letting it go only counts down its block's live
// texts, which are kept beside the blocks. A block is filled again once its last text has gone;
// past a few empty blocks, the others are given back.
//
// Not thread-safe: each store names the lock its owner uses it under.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/str.h"

// A text kept in a kept_texts store; empty (length 0) when none is.
struct kept_text {
  uint32_t at = 0;
  uint16_t block = 0;
  uint16_t length = 0;
  [[nodiscard]] bool is_empty() const { return length == 0; }
};

class kept_texts {
public:
  static constexpr int32_t longest = 65535;            // longer texts are not kept
  static constexpr int32_t block_size = 256 * 1024;  // bytes a block

  kept_texts() = default;
  kept_texts(kept_texts const&) = delete;
  kept_texts& operator=(kept_texts const&) = delete;

  // Copies `length` bytes into the store; false, with `out` empty, when they are more than
  // `longest` or the store has as many blocks as it can name. An empty text is kept as empty.
  [[nodiscard]] bool keep(char const* bytes, int32_t length, kept_text& out);
  // The same for a text the caller writes itself: room for `length` bytes, to be filled
  // before anything else of the store is used; null, with `out` empty, when `keep` would fail
  // or `length` is 0.
  [[nodiscard]] char* make_room(int32_t length, kept_text& out);
  // The kept bytes, valid until the text is let go; null for an empty text.
  [[nodiscard]] char const* bytes(kept_text const& text) const;
  // A copy as a string.
  [[nodiscard]] str copy(kept_text const& text) const;
  // Lets the text go and empties `text`; nothing for an empty one.
  void let_go(kept_text& text);
  // Bytes of the blocks held (filled or not).
  [[nodiscard]] int64_t held_bytes() const { return int64_t(held_) * block_size; }
  // Lets every text and block go; texts kept before must not be used again.
  void clear();

private:
  struct block_record {
    std::unique_ptr<char[]> bytes;  // block_size; null once given back
    int32_t used = 0;               // bytes filled
    int32_t live = 0;               // texts kept in it
  };
  size_t room_for(int32_t length);

  std::vector<block_record> blocks_;
  size_t filling_ = 0;  // the block new texts go to, when there is one
  int32_t held_ = 0;    // blocks with their bytes
};
