#include "sip/transport/kept_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string text_of(kept_texts const& store, kept_text const& t) {
  char const* p = store.bytes(t);
  return p == nullptr ? std::string() : std::string(p, t.length);
}

// Texts of several blocks' worth stay whole while kept, whatever was let go around them; a
// block is filled again only once all its texts have gone.
TEST(kept_texts, texts_stay_whole_until_let_go_and_blocks_serve_again_once_empty) {
  kept_texts store;
  std::vector<kept_text> kept;
  std::vector<std::string> wanted;
  for (int i = 0; i < 600; i++) {
    std::string const t(1000 + i % 7, char('a' + i % 26));
    kept_text k;
    ASSERT_TRUE(store.keep(t.data(), int32_t(t.size()), k)) << i;
    kept.push_back(k);
    wanted.push_back(t);
  }
  int64_t const held = store.held_bytes();
  EXPECT_EQ(held, 3 * kept_texts::block_size);  // 600 KB in blocks of 256 KB
  // Every other text of the first half goes: no block empties.
  for (size_t i = 0; i < 300; i += 2) store.let_go(kept[i]);
  for (size_t i = 1; i < 600; i += 2) EXPECT_EQ(text_of(store, kept[i]), wanted[i]) << i;
  // The rest of the first half goes: the first block empties.
  for (size_t i = 1; i < 300; i += 2) store.let_go(kept[i]);
  // Four of 60,000 bytes: the third block takes three, the emptied first the last.
  std::vector<kept_text> more(4);
  std::vector<std::string> more_wanted;
  for (size_t k = 0; k < more.size(); k++) {
    more_wanted.emplace_back(60000, char('0' + k));
    ASSERT_TRUE(store.keep(more_wanted[k].data(), 60000, more[k])) << k;
  }
  EXPECT_EQ(store.held_bytes(), held);
  EXPECT_EQ(more[2].block, 2);
  EXPECT_EQ(more[3].block, 0);
  for (size_t i = 300; i < 600; i++) EXPECT_EQ(text_of(store, kept[i]), wanted[i]) << i;
  for (size_t k = 0; k < more.size(); k++) EXPECT_EQ(text_of(store, more[k]), more_wanted[k]);
}

TEST(kept_texts, refuses_what_it_cannot_name_and_keeps_empty_as_empty) {
  kept_texts store;
  std::string const big(kept_texts::longest + 1, 'x');
  kept_text k;
  EXPECT_FALSE(store.keep(big.data(), int32_t(big.size()), k));
  EXPECT_TRUE(k.is_empty());
  EXPECT_TRUE(store.keep(big.data(), kept_texts::longest, k));
  EXPECT_EQ(k.length, kept_texts::longest);
  EXPECT_TRUE(store.keep(big.data(), 0, k));
  EXPECT_TRUE(k.is_empty());
  EXPECT_EQ(store.bytes(k), nullptr);
  EXPECT_TRUE(store.copy(k).is_empty());
  store.let_go(k);  // nothing
}

}  // namespace
