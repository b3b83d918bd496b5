// SPDX-License-Identifier: MIT
// Tests of the model lookup and the listing of supported models.
#include "model_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "test_files.h"

namespace {

using test::kExpectedModels;

TEST(ModelTableTest, FindsEveryKeyWithItsIdentityLine) {
  // Equal sizes let index i pair each expected row with kModels[i], so a model added or dropped
  // fails here before any lookup.
  ASSERT_EQ(std::size(kModels), std::size(kExpectedModels));
  for (std::size_t i = 0; i < std::size(kExpectedModels); ++i) {
    const auto& row = kExpectedModels[i];
    const Model* model = FindModel(row.key);
    ASSERT_NE(model, nullptr) << row.key;
    // Compares addresses: the lookup must return the table's own entry at that position, not an
    // equal copy.
    EXPECT_EQ(model, &kModels[i]) << row.key;
    EXPECT_EQ(model->key, row.key);
    EXPECT_EQ(model->head, row.head) << row.key;
  }
}

TEST(ModelTableTest, MatchesWholeKeysExactly) {
  // Near misses such as changed case, added spaces or a newline, cut-short keys and the empty
  // string must all find nothing.
  const std::string_view misses[] = {
      "",       "WZR-RS-G54", "wzr-rs-g54 ",  " wzr-rs-g54", "wzr-rs",
      "wla-g5", "wla-g54cc",  "wzr-rs-g54\n", "lk-buffalo",  "WLA-G54",
  };
  for (std::string_view key : misses) {
    EXPECT_EQ(FindModel(key), nullptr) << '"' << key << '"';
  }
}

TEST(ModelTableTest, ListsKeysInTableOrder) {
  // The whole listing is compared at once, so both order and formatting count.
  EXPECT_EQ(ListModels(), test::ExpectedListing());
}

}  // namespace
