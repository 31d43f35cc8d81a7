#include "native/computeruse/ComputerUseCore/json_value.h"

#include <gtest/gtest.h>

namespace cucore {
namespace {

base::json::Value readerInput(std::string_view text) {
  auto v = base::json::Parse(text, 1 << 16);
  EXPECT_TRUE(v.has_value());
  return v ? *v : base::json::Value();
}

TEST(MemberReaders, KeysMatchExactlyAndNullReadsAsAbsent) {
  auto v = readerInput(R"({"Type":"x","n":null,"s":"y","b":true})");
  std::optional<std::string> s;
  EXPECT_TRUE(member::String(v, "type", s));
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(member::String(v, "n", s));
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(member::Find(v, "n"), nullptr);
  EXPECT_EQ(member::Find(v, "type"), nullptr);
  EXPECT_TRUE(member::String(v, "s", s));
  EXPECT_EQ(s, "y");
  std::optional<bool> b;
  EXPECT_TRUE(member::Bool(v, "b", b));
  EXPECT_EQ(b, true);
  EXPECT_FALSE(member::Bool(v, "s", b));
  EXPECT_EQ(b, true);  // a refused member leaves what was read before
  EXPECT_FALSE(member::String(v, "b", s));
  EXPECT_EQ(member::Find(readerInput("[1]"), "s"), nullptr);
}

TEST(MemberReaders, IntegersOnlyWholeAndInRange) {
  struct Case {
    std::string json;
    bool int64OK;
    std::optional<int64_t> int64;
    bool uint64OK;
    std::optional<uint64_t> uint64;
  };
  const std::vector<Case> cases = {
      {R"({"k":5})", true, 5, true, 5},
      {R"({"k":-5})", true, -5, false, std::nullopt},
      {R"({"k":9223372036854775807})", true, INT64_MAX, true, uint64_t(INT64_MAX)},
      {R"({"k":9223372036854775808})", false, std::nullopt, true, uint64_t(INT64_MAX) + 1},
      {R"({"k":18446744073709551615})", false, std::nullopt, true, UINT64_MAX},
      {R"({"k":5.0})", false, std::nullopt, false, std::nullopt},
      {R"({"k":"5"})", false, std::nullopt, false, std::nullopt},
      {R"({"k":null})", true, std::nullopt, true, std::nullopt},
      {R"({})", true, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = readerInput(c.json);
    std::optional<int64_t> i;
    EXPECT_EQ(member::Int64(v, "k", i), c.int64OK);
    EXPECT_EQ(i, c.int64);
    std::optional<uint64_t> u;
    EXPECT_EQ(member::UInt64(v, "k", u), c.uint64OK);
    EXPECT_EQ(u, c.uint64);
  }
}

}  // namespace
}  // namespace cucore
