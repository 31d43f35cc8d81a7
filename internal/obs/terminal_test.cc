#include "internal/obs/terminal.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace ostrel::obs {
namespace {

struct TerminalSink final : Writer {
  base::Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

TEST(TerminalWriter, OneReadableLinePerRecord) {
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved ? saved : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  struct Case {
    std::string Name, In, Want;
  } cases[] = {
      {"record", R"({"time":"2026-12-18T07:31:02.123456789Z","level":"INFO","msg":"executor","event":"executor","op":"register","result":"ok","exit_code":0,"err_kind":""})"
                 "\n",
       "07:31:02 INFO  executor event=executor op=register result=ok exit_code=0 err_kind=\"\"\n"},
      {"groups and spaces",
       R"({"time":"2026-12-18T07:31:02Z","level":"WARN","msg":"disconnected","peer":{"addr":"127.0.0.1:4000","why":"closed by peer"},"n":1.5,"ok":true})"
       "\n",
       "07:31:02 WARN  disconnected peer.addr=127.0.0.1:4000 peer.why=\"closed by peer\" n=1.5 ok=true\n"},
      {"control characters quoted", R"({"time":"2026-12-18T07:31:02Z","level":"ERROR","msg":"x","v":"a\u001bb"})"
                                    "\n",
       "07:31:02 ERROR x v=\"a\\x1bb\"\n"},
      {"not JSON", "plain text\n", "plain text\n"},
      {"routine store record", R"({"time":"2026-12-18T07:31:02Z","level":"INFO","msg":"store","event":"store","op":"markers","result":"ok","rows":0})"
                               "\n",
       ""},
      {"failed store record", R"({"time":"2026-12-18T07:31:02Z","level":"WARN","msg":"store","event":"store","op":"open","result":"fail"})"
                              "\n",
       "07:31:02 WARN  store event=store op=open result=fail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto inner = std::make_shared<TerminalSink>();
    TerminalWriter w(inner);
    auto n = w.Write(c.In);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.In.size());
    EXPECT_EQ(inner->text, c.Want);
  }
  if (saved) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace ostrel::obs
