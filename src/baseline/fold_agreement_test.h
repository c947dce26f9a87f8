// The agreement check of the folds' fast paths, shared by the tests that
// feed them hand-written rows and rows built from the record tables.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace quorvik::baseline {

// Each text folded from the row straight and from the snapshot reader's
// record: both accept or refuse it alike, and give the same baseline.
template <typename Fold, typename Texts, typename Parse>
void ExpectFastPathAgrees(const Texts& texts, Parse parse) {
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Fold fast;
    bool ok = fast.AddRow(std::string_view(text));
    auto record = parse(std::string_view(text));
    ASSERT_EQ(ok, record.has_value());
    Fold slow;
    if (record) slow.Add(*record);
    EXPECT_EQ(ToJson(fast.Finish()), ToJson(slow.Finish()));
  }
}

}  // namespace quorvik::baseline
