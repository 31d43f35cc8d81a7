// The intranet keeper's route lookup, as the local model router makes it for
// every chat request: 100 organisation sources of 10 models each (the model
// asked for is the last one of the last source), and the session's space
// read from the state database.
//   system/route     IntranetKeeper::Route through the state database handle
//   reference/route  a plain map lookup of the same model and one raw SQLite
//                    point query of the same session row
// Files live on /dev/shm when it exists.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/compare.h"
#include "base/json.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/service/account/intranet_keeper.h"
#include "internal/service/account/private_file.h"
#include "internal/store/db.h"
#include "internal/store/grants.h"

namespace {

using namespace ostrel;
namespace json = base::json;

constexpr int Sources = 100;
constexpr int ModelsEach = 10;
const std::string Session = "sess-bench";
const std::string Wanted = fmt::format("m-{}-{}", Sources - 1, ModelsEach - 1);

std::string MakeDir() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/ostrel-route-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Env {
  std::string dir = MakeDir();
  std::shared_ptr<store::DB> db;
  std::unique_ptr<identity::Local> local;
  std::shared_ptr<service::IntranetKeeper> keeper;
  std::unordered_map<std::string, intranet::Route> plain;
  sqlite3* raw = nullptr;
  sqlite3_stmt* space = nullptr;

  Env() {
    const std::string data = dir + "/data";
    if (::mkdir(data.c_str(), 0700)) std::abort();
    auto opened = store::DB::Open(base::Context(), {.DataDir = data});
    if (!opened) std::abort();
    db = std::shared_ptr<store::DB>(std::move(*opened));
    if (store::BindGrantInSpace(*db, base::Context(), "jti-bench", Session, "lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa", "org-1",
                                std::chrono::system_clock::now() + std::chrono::hours(1)))
      std::abort();
    local = std::make_unique<identity::Local>(data);
    if (local->Write({.DeviceID = "dev_1", .MachineID = "m_1", .Server = "https://api.example"})) std::abort();
    auto secrets = std::make_shared<keychain::Files>(data + "/credentials");

    json::Value sources = json::Value::array();
    for (int i = 0; i < Sources; i++) {
      const std::string id = fmt::format("src-{}", i);
      json::Value models = json::Value::array();
      for (int j = 0; j < ModelsEach; j++) {
        const std::string m = fmt::format("m-{}-{}", i, j);
        models.push_back(json::Value{{"id", m}, {"upstream_model", "up-" + m}, {"name", m}});
        plain[m] = intranet::Route{.SourceID = id,
                                   .RequestURL = fmt::format("http://10.0.{}.1/v1/chat/completions", i),
                                   .UpstreamModel = "up-" + m,
                                   .Key = "key-" + id};
      }
      sources.push_back(json::Value{{"id", id},
                                    {"scope", "org"},
                                    {"space_id", "org-1"},
                                    {"version", 1},
                                    {"base_url", fmt::format("http://10.0.{}.1/v1", i)},
                                    {"request_url", fmt::format("http://10.0.{}.1/v1/chat/completions", i)},
                                    {"api_key", ""},
                                    {"models", models}});
      const std::string key = "key-" + id;
      if (secrets->Put(base::Context(), service::intranetItem(id), base::crypto::AsBytes(std::string_view(key))))
        std::abort();
    }
    json::Value spaces = json::Value::array({json::Value{{"id", "org-1"}, {"kind", "organization"}, {"name", "Org"}}});
    if (service::writePrivateFile(data, "intranet-spaces.json",
                                  json::Value{{"device_id", "dev_1"}, {"sources", sources}, {"spaces", spaces}}.dump()))
      std::abort();

    keeper = service::IntranetKeeper::New({.Secrets = secrets, .Dir = data, .Local = local.get()});
    keeper->setSessionSpace([db = db](const base::Context& ctx, std::string_view id) {
      auto s = store::SessionSpace(*db, ctx, id);
      return s ? *s : std::string(service::UnknownSpace);
    });
    keeper->setDeviceModels([](const base::Context&, std::string_view) { return false; });
    if (keeper->Route(Wanted, Session).second != intranet::Kind::Device) std::abort();

    // The reference reads the same database file.
    if (sqlite3_open_v2((data + "/state.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr)) std::abort();
    sqlite3_busy_timeout(raw, 5000);
    if (sqlite3_prepare_v2(raw, "SELECT space_id FROM sessions WHERE agent_session_id = ?", -1, &space, nullptr))
      std::abort();
  }
  ~Env() {
    sqlite3_finalize(space);
    sqlite3_close(raw);
    keeper.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env e;
  return e;
}

void systemRoute(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    auto r = e.keeper->Route(Wanted, Session);
    if (r.second != intranet::Kind::Device) state.SkipWithError("no route");
    benchmark::DoNotOptimize(r);
  }
}

void referenceRoute(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    sqlite3_reset(e.space);
    sqlite3_bind_text(e.space, 1, Session.data(), static_cast<int>(Session.size()), SQLITE_STATIC);
    std::string space;
    if (sqlite3_step(e.space) == SQLITE_ROW) space = reinterpret_cast<const char*>(sqlite3_column_text(e.space, 0));
    auto it = e.plain.find(Wanted);
    if (it == e.plain.end() || space != "org-1") state.SkipWithError("no route");
    intranet::Route r = it->second;
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(systemRoute)->Name("system/route")->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceRoute)->Name("reference/route")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
