#include "sip/transport/kept_texts.h"

#include <cstring>

// Where `length` bytes go: the filling block while they fit (or once its texts have all gone),
// else the first empty block, or a new one. Returns the block's number; blocks_.size() when
// the store can name no more blocks.
size_t kept_texts::room_for(int32_t length) {
  if (filling_ < blocks_.size()) {
    block_record& f = blocks_[filling_];
    if (f.live == 0) f.used = 0;
    if (f.used + length <= block_size) return filling_;
  }
  size_t chosen = blocks_.size();
  int spare = 0;
  for (size_t i = 0; i < blocks_.size(); i++) {
    block_record& b = blocks_[i];
    if (i == filling_ || b.live > 0 || !b.bytes) continue;
    if (chosen == blocks_.size()) {
      chosen = i;
    } else if (++spare > 2) {
      b.bytes.reset();  // more empty blocks than a burst needs: given back
      held_--;
    }
  }
  if (chosen == blocks_.size()) {
    for (size_t i = 0; i < blocks_.size() && chosen == blocks_.size(); i++)
      if (!blocks_[i].bytes) chosen = i;
    if (chosen == blocks_.size()) {
      if (blocks_.size() >= UINT16_MAX) return blocks_.size();
      blocks_.emplace_back();
    }
    // Not cleared: only the bytes a text fills are read.
    blocks_[chosen].bytes.reset(new char[size_t(block_size)]);
    held_++;
  }
  filling_ = chosen;
  blocks_[chosen].used = 0;
  return chosen;
}

char* kept_texts::make_room(int32_t length, kept_text& out) {
  out = kept_text();
  if (length <= 0 || length > longest) return nullptr;
  size_t const b = room_for(length);
  if (b >= blocks_.size()) return nullptr;
  block_record& block = blocks_[b];
  char* const at = block.bytes.get() + block.used;
  out.block = uint16_t(b);
  out.at = uint32_t(block.used);
  out.length = uint16_t(length);
  block.used += length;
  block.live++;
  return at;
}

bool kept_texts::keep(char const* bytes, int32_t length, kept_text& out) {
  if (length == 0) {
    out = kept_text();
    return true;
  }
  char* const at = make_room(length, out);
  if (at == nullptr) return false;
  std::memcpy(at, bytes, size_t(length));
  return true;
}

char const* kept_texts::bytes(kept_text const& text) const {
  if (text.length == 0) return nullptr;
  return blocks_[text.block].bytes.get() + text.at;
}

str kept_texts::copy(kept_text const& text) const {
  if (text.length == 0) return str();
  return str(bytes(text), text.length);
}

void kept_texts::let_go(kept_text& text) {
  if (text.length == 0) return;
  blocks_[text.block].live--;
  text = kept_text();
}

void kept_texts::clear() {
  blocks_.clear();
  filling_ = 0;
  held_ = 0;
}
