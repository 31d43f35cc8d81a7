// The wire encoder against nlohmann's own dump() on the same few-KB value:
// records, a sorted map, strings that need escaping, numbers, nested lists.
#include <map>
#include <string>

#include "base/json.h"
#include "bench/compare.h"

namespace {

using base::json::Value;

Value sample() {
  Value v;
  v["jsonrpc"] = "2.0";
  v["id"] = 12345;
  v["method"] = "tool.call";
  Value params;
  params["session_id"] = "ses_01HZX3J9Q4T7W8Y2K5M6N8P0R";
  params["turn_id"] = "turn-0042";
  params["tool"] = "bash";
  params["arguments"] = {
      {"command", "grep -rn \"TODO\" src/ | head -n 20 && echo '<done>' > /tmp/out.txt\n"},
      {"timeout_ms", 30000},
      {"cwd", "/Users/someone/Projects/ostrel/internal/spawn"},
  };
  std::map<std::string, std::string> env;
  for (int i = 0; i < 12; ++i) env["VAR_" + std::to_string(i)] = "value " + std::to_string(i * 7) + " & more";
  params["env"] = env;
  Value files = Value::array();
  for (int i = 0; i < 20; ++i) {
    files.push_back({
        {"path", "src/module_" + std::to_string(i) + "/file_" + std::to_string(i * 3) + ".cc"},
        {"size_bytes", 1024 * i + 17},
        {"mtime", 1'700'000'000.125 + i},
        {"ratio", 0.1 * i},
        {"mode", "rw-r--r--"},
        {"tags", {"source", "c++", i % 2 == 0 ? "even" : "odd"}},
        {"note", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\t\"quoted\""},
    });
  }
  params["files"] = files;
  params["matrix"] = {{1, 2, 3}, {4.5, -6.25, 7e-8}, {1e21, 0, -1}};
  params["flags"] = {{"dry_run", false}, {"verbose", true}, {"limit", nullptr}};
  v["params"] = params;
  return v;
}

const Value& value() {
  static const Value v = sample();
  return v;
}

void SystemEncode(benchmark::State& state) {
  const Value& v = value();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = base::json::Encode(v);
    benchmark::DoNotOptimize(out);
    bytes = out->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(SystemEncode)->Name("system/encode");

void ReferenceEncode(benchmark::State& state) {
  const Value& v = value();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
    bytes = out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(ReferenceEncode)->Name("reference/encode");

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
