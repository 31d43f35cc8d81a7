// The screen pipe's two heavy lines against a plain nlohmann::json parse and
// dump of the same bytes: reading a 65,535-byte host line (a start command
// with a 16 KiB token and ignored padding), and writing a screen_input line
// whose packet is a 16 KiB viewer input record, from the viewer's payload
// as received (read, then written in place with members sorted).
#include <string>

#include <nlohmann/json.hpp>

#include "bench/compare.h"
#include "native/computeruse/ComputerUseCore/host_line.h"
#include "native/computeruse/ComputerUseCore/viewer_input.h"

namespace {

std::string hostLine() {
  std::string line = R"({"type":"screen_live_command","id":"41","command":{"type":"screen_live_start",)"
                     R"("request_id":"req-1","session_id":"s1","machine_id":"mac_1","generation":3,)"
                     R"("room":"room_1","url":"wss://media.example.com/rtc","publisher_identity":"publisher_1",)"
                     R"("expires_at_ms":1700000060000,"ttl_ms":60000,"width":1920,"height":1080,"token":")" +
                     std::string(16384, 't') + R"("},"pad":")";
  line += std::string(cucore::MaxPipeLine - line.size() - 2, 'p') + "\"}";
  return line;
}

// A viewer's payload of at most 16,384 bytes whose packet is nearly all of it.
std::string viewerPayload() {
  std::string packet = R"({"v":1,"input":{"type":"pointer","x":0.5,"y":0.25,"buttons":["left"]},"trail":[)";
  for (int i = 0; packet.size() < 12000; ++i) {
    if (i) packet += ",";
    packet += R"({"t":)" + std::to_string(1700000000000 + i) + R"(,"x":)" + std::to_string(i * 3) + R"(,"y":-)" +
              std::to_string(i) + R"(,"p":0.5})";
  }
  packet += R"(],"sig":")" + std::string(4000, 'A') + R"(","key_id":"k/1"})";
  return R"({"id":"in-1","epoch":7,"lease_id":"L1","packet":)" + packet + "}";
}

const std::string& line() {
  static const std::string l = hostLine();
  return l;
}
const std::string& payload() {
  static const std::string p = viewerPayload();
  return p;
}

void SystemReadHostLine(benchmark::State& state) {
  for (auto _ : state) {
    auto a = cucore::TreatHostLine(line());
    if (!std::holds_alternative<cucore::hostline::RunCommand>(a)) {
      state.SkipWithError("the host line did not read");
      return;
    }
    benchmark::DoNotOptimize(a);
  }
  state.counters["bytes"] = double(line().size());
}

void ReferenceReadHostLine(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(line());
    benchmark::DoNotOptimize(v);
  }
}

void SystemWriteInput(benchmark::State& state) {
  auto in = cucore::ParseViewerInput("viewer_a", cucore::InputTopic, payload());
  if (!in) {
    state.SkipWithError("the payload did not read");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = cucore::ScreenInputLine(cucore::ScreenInputFor("i1", "viewer_a", *in, {1920, 1080}));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(bytes);
}

void ReferenceWriteInput(benchmark::State& state) {
  auto in = cucore::ParseViewerInput("viewer_a", cucore::InputTopic, payload());
  if (!in) {
    state.SkipWithError("the payload did not read");
    return;
  }
  for (auto _ : state) {
    nlohmann::json message = {{"identity", "viewer_a"}, {"epoch", 7}, {"lease_id", "L1"},
                              {"width", 1920},          {"height", 1080}};
    message["packet"] = nlohmann::json::parse(in->Packet->Value);
    std::string out = nlohmann::json{{"type", "screen_input"}, {"id", "i1"}, {"message", std::move(message)}}.dump();
    out += '\n';
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(SystemReadHostLine)->Name("system/read_host_line_65535")->Repetitions(5)->Unit(benchmark::kNanosecond);
BENCHMARK(ReferenceReadHostLine)->Name("reference/read_host_line_65535")->Repetitions(5)->Unit(benchmark::kNanosecond);
BENCHMARK(SystemWriteInput)->Name("system/write_screen_input_16k")->Repetitions(5)->Unit(benchmark::kNanosecond);
BENCHMARK(ReferenceWriteInput)->Name("reference/write_screen_input_16k")->Repetitions(5)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
