#include "internal/intranet/usage.h"

#include <regex>

#include <gtest/gtest.h>

namespace ostrel::intranet {
namespace {

std::optional<Usage> tapAll(std::string_view contentType, const std::vector<std::string>& chunks) {
  UsageTap tap(contentType);
  for (const auto& c : chunks) tap.Write(c);
  return tap.Finish();
}

const std::string kFinal =
    R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})";
const std::string kContent = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";

TEST(UsageTap, Cases) {
  const std::string sse = "text/event-stream";
  std::string bigLine = "data: {\"usage\":{\"prompt_tokens\":1},\"pad\":\"" + std::string(MaxSSELine, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string contentType;
    std::vector<std::string> chunks;
    std::optional<Usage> want;
  } cases[] = {
      {"final event", sse, {kContent, kFinal + "\n\n", "data: [DONE]\n\n"}, Usage{12, 5, 4}},
      {"final event without newline", sse, {kContent, kFinal}, Usage{12, 5, 4}},
      {"content type in other case", "Text/Event-Stream; charset=utf-8", {kFinal + "\n"}, Usage{12, 5, 4}},
      {"split byte by byte", sse, {}, Usage{12, 5, 4}},
      {"input and output family", sse, {"data: {\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}\n"}, Usage{7, 3, 0}},
      {"both families, prompt family wins",
       sse,
       {"data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":0,\"input_tokens\":7,\"output_tokens\":3}}\n"},
       Usage{2, 0, 0}},
      {"both families, prompt family zero",
       sse,
       {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0,\"input_tokens\":7,\"output_tokens\":3}}\n"},
       Usage{7, 3, 0}},
      {"null and zero usage after a real one",
       sse,
       {kFinal + "\n", "data: {\"usage\":null}\n", "data: {\"usage\":{\"prompt_tokens\":0}}\n"},
       Usage{12, 5, 4}},
      {"later non-zero replaces", sse, {kFinal + "\n", "data: {\"usage\":{\"prompt_tokens\":20}}\n"}, Usage{20, 0, 0}},
      {"all zero", sse, {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"}, std::nullopt},
      {"usage line between others in one chunk", sse,
       {"data: {\"cho", "ices\":[]}\n" + kFinal + "\n" + kContent + "data: [DONE]\n"}, Usage{12, 5, 4}},
      {"key split across chunks", sse, {kContent + "data: {\"us", "age\":{\"prompt_tokens\":6}}\n"}, Usage{6, 0, 0}},
      {"refused candidate, then a good one in the same chunk",
       sse,
       {"event: {\"usage\":{\"prompt_tokens\":3}}\n" + kContent + "data: {\"usage\":{\"prompt_tokens\":4}}\n"},
       Usage{4, 0, 0}},
      {"no data prefix", sse, {"event: {\"usage\":{\"prompt_tokens\":3}}\n"}, std::nullopt},
      {"data prefix without space", sse, {"data:{\"usage\":{\"prompt_tokens\":3}}\r\n"}, Usage{3, 0, 0}},
      {"undecodable", sse, {"data: {\"usage\":{\"prompt_tokens\":\"3\"}}\n"}, std::nullopt},
      {"fractional count", sse, {"data: {\"usage\":{\"prompt_tokens\":3.5}}\n"}, std::nullopt},
      {"count beyond int64", sse, {"data: {\"usage\":{\"prompt_tokens\":9223372036854775808}}\n"}, std::nullopt},
      {"largest int64", sse, {"data: {\"usage\":{\"prompt_tokens\":9223372036854775807}}\n"},
       Usage{INT64_MAX, 0, 0}},
      {"usage not an object", sse, {"data: {\"usage\":[1]}\n"}, std::nullopt},
      {"oversized line in chunks dropped, next read",
       sse,
       {bigLine.substr(0, 600000), bigLine.substr(600000), "\n", "data: {\"usage\":{\"prompt_tokens\":9}}\n"},
       Usage{9, 0, 0}},
      {"json answer", "application/json",
       {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":12,)", R"("completion_tokens":5}})"}, Usage{12, 5, 0}},
      {"json answer over 8 MiB",
       "application/json",
       {R"({"usage":{"prompt_tokens":12},"pad":")", std::string(MaxJSONBody, 'x'), "\"}"},
       std::nullopt},
      {"json answer that is an array", "application/json", {R"([{"usage":{"prompt_tokens":1}}])"}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "split byte by byte") {
      std::string all = kContent + kFinal + "\n\n";
      for (char ch : all) c.chunks.emplace_back(1, ch);
    }
    EXPECT_EQ(tapAll(c.contentType, c.chunks), c.want);
  }
}

// The key is searched many bytes at a time: it must be found wherever it
// falls in a chunk, and a near miss must not count.
TEST(UsageTap, KeyAtEveryPlaceInAChunk) {
  for (size_t pad = 0; pad < 80; ++pad) {
    SCOPED_TRACE(pad);
    std::string lead = "data: {\"pad\":\"" + std::string(pad, 'x') + "\",";
    std::string hit = lead + "\"usage\":{\"prompt_tokens\":" + std::to_string(pad + 1) + "}}\n";
    std::string miss = lead + "\"usagE\":{\"prompt_tokens\":1},\"usag\":{\"prompt_tokens\":1}}\n";
    EXPECT_EQ(tapAll("text/event-stream", {miss + hit + kContent}), (Usage{static_cast<int64_t>(pad) + 1, 0, 0}));
    EXPECT_EQ(tapAll("text/event-stream", {kContent + miss}), std::nullopt);
  }
}

TEST(ReportID, VersionFourLowerCase) {
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = newReportID();
  auto b = newReportID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ostrel::intranet
