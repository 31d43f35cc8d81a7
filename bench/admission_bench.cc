// Grant verification and the confirmation gate against their raw parts:
//   verify_token   GrantVerifier::Verify of one token whose key is already
//                  cached, against the runtime kit's raw P-256 verification
//                  of the same signature over the same bytes
//   check_pending  Gate::Check of an open pending question (one write
//                  transaction that finds it), against a raw SQLite write
//                  transaction of one row on the same file with the same
//                  pragmas
//   cached_admit   Admitter::Admit of a session whose grant is cached (the
//                  revocation query, two pairing reads, the folder row and
//                  the root check), against a raw SQLite point query of the
//                  folder row on the same file plus one stat of the folder
// Files live on /dev/shm when it exists.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "bench/compare.h"
#include "internal/admission/admitter.h"
#include "internal/admission/grant.h"
#include "internal/confirm/gate.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "internal/obs/log.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"

namespace {

using namespace ostrel;

std::string MakeDir() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/ostrel-admission-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The platform's one session, always answered.
class OneSession final : public admission::SessionContexts {
 public:
  qevexecutor::SessionContext sc;
  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context&, std::string_view) override {
    return sc;
  }
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context&, std::string_view) override {
    return sc;
  }
};

struct Env {
  std::string dir = MakeDir();
  base::Context ctx = base::Context::Background();
  testsupport::SigningKey key = testsupport::SigningKey::Generate("k1");
  std::unique_ptr<testsupport::FakeJWKS> jwks;
  std::shared_ptr<identity::GrantKeys> keys;
  std::unique_ptr<admission::GrantKeysResolver> resolver;
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<admission::LocalIdentity> paired;
  std::unique_ptr<admission::GrantVerifier> verifier;
  std::string token;
  base::crypto::EcP256PublicKey pub;
  std::string signingInput, signature;

  std::unique_ptr<store::DB> db;
  std::unique_ptr<confirm::DBStore> st;
  std::unique_ptr<confirm::Gate> gate;
  confirm::Request req;
  sqlite3* raw = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* pointQuery = nullptr;

  OneSession contexts;
  std::unique_ptr<admission::DBStore> admStore;
  std::unique_ptr<admission::Admitter> admitter;
  admission::ProcessContext pc{.SessionID = "sess_1", .ProcessID = "p1", .AgentSessionID = "sess_1"};
  std::string folder = dir + "/project";

  Env() {
    jwks = testsupport::FakeJWKS::Start().value();
    jwks->SetBody(testsupport::JWKSDocument({&key}));
    keys = identity::GrantKeys::New({.URL = jwks->URL()}).value();
    resolver = std::make_unique<admission::GrantKeysResolver>(keys);
    local = std::make_unique<identity::Local>(dir);
    if (local->Write({.DeviceID = "dev_1", .MachineID = "mch_1", .OwnerUserID = "usr_1",
                      .Server = "https://api.example", .PairedAt = base::RealClock().Now()}))
      std::abort();
    paired = std::make_unique<admission::LocalIdentity>(local.get());
    verifier = std::make_unique<admission::GrantVerifier>(resolver.get(), paired.get());
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
    base::json::Value claims{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"}, {"mch", "mch_1"},
                             {"ref", "lfd_" + std::string(26, 'a')}, {"md", "rw"}, {"jti", "AbCdEfGhIjKlMnOp"},
                             {"nbf", now - 10}, {"exp", now + 86400}};
    token = testsupport::MintES256(key, testsupport::GrantHeader(key), claims);
    if (!verifier->Verify(ctx, token)) std::abort();  // warms the key cache
    pub = keys->Key(ctx, "k1").value();
    signingInput = token.substr(0, token.rfind('.'));
    signature = base::Base64Decode(token.substr(token.rfind('.') + 1), base::Base64Encoding::RawURL).value();

    db = store::DB::Open(ctx, {.DataDir = dir + "/state"}).value();
    st = std::make_unique<confirm::DBStore>(db.get());
    gate = confirm::Gate::New(st.get());
    req = {.AgentSessionID = "sess_1", .Kind = "path_access", .Op = "read", .Target = "/home/u/x",
           .FolderRef = "lfd_" + std::string(26, 'a'), .Cause = "outside_folder"};
    if (gate->Check(ctx, req).Outcome != confirm::Outcome::Required) std::abort();

    // The reference: a second connection to the same file, same pragmas.
    if (sqlite3_open_v2((dir + "/state/state.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr)) std::abort();
    const char* setup =
        "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
        "CREATE TABLE IF NOT EXISTS main.bench_rows (id INTEGER PRIMARY KEY, v TEXT NOT NULL);";
    if (sqlite3_exec(raw, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_prepare_v2(raw, "INSERT INTO main.bench_rows (v) VALUES (?)", -1, &insert, nullptr);

    // A registered folder and a session whose grant is bound and cached.
    std::filesystem::create_directories(folder);
    folder = std::filesystem::canonical(folder).string();
    if (store::PutFolder(*db, ctx, {.IdemKey = "idem-a", .Ref = "lfd_" + std::string(26, 'a'), .ProjectID = "prj_1",
                            .Name = "project", .Path = folder, .Scope = "project", .Mode = "rw",
                            .Trust = "trusted", .State = "active", .OwnerUserID = "usr_1"}))
      std::abort();
    contexts.sc = {.ID = "sess_1", .EnvironmentID = "mch_1", .Metadata = {{"ostrel_grant", token}}};
    admStore = std::make_unique<admission::DBStore>(db.get());
    admitter = admission::Admitter::New({.Contexts = &contexts, .Keys = resolver.get(), .Local = paired.get(),
                                         .Store = admStore.get(), .Private = {.Data = dir + "/state"}})
                   .value();
    if (!admitter->Admit(ctx, admission::KindTransfer, pc)) std::abort();
    sqlite3_prepare_v2(raw, "SELECT path, state, trust, mode FROM local_folders WHERE ref = ?", -1, &pointQuery,
                       nullptr);
    if (!pointQuery) std::abort();
  }
  ~Env() {
    sqlite3_finalize(insert);
    sqlite3_finalize(pointQuery);
    sqlite3_close_v2(raw);
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env e;
  return e;
}

void systemVerify(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    auto g = e.verifier->Verify(e.ctx, e.token);
    if (!g) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(g);
  }
}

void referenceVerify(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    if (base::crypto::EcdsaP256Verify(e.pub, base::crypto::AsBytes(e.signingInput), base::crypto::AsBytes(e.signature),
                                      base::crypto::EcdsaSignatureFormat::Raw))
      state.SkipWithError("verify failed");
  }
}

void systemCheck(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    if (e.gate->Check(e.ctx, e.req).Outcome != confirm::Outcome::Required) state.SkipWithError("check failed");
  }
}

void referenceCheck(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    if (sqlite3_exec(e.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("begin");
    sqlite3_bind_text(e.insert, 1, "row", -1, SQLITE_STATIC);
    if (sqlite3_step(e.insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(e.insert);
    if (sqlite3_exec(e.raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit");
  }
}

void systemAdmit(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    auto s = e.admitter->Admit(e.ctx, admission::KindTransfer, e.pc);
    if (!s) state.SkipWithError("admission failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void referenceAdmit(benchmark::State& state) {
  auto& e = env();
  const std::string ref = "lfd_" + std::string(26, 'a');
  for (auto _ : state) {
    sqlite3_bind_text(e.pointQuery, 1, ref.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(e.pointQuery) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_text(e.pointQuery, 0));
    sqlite3_reset(e.pointQuery);
    struct stat st {};
    if (::stat(e.folder.c_str(), &st) != 0) state.SkipWithError("stat failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(systemAdmit)->Name("system/cached_admit");
BENCHMARK(referenceAdmit)->Name("reference/cached_admit");
BENCHMARK(systemVerify)->Name("system/verify_token");
BENCHMARK(referenceVerify)->Name("reference/verify_token");
BENCHMARK(systemCheck)->Name("system/check_pending");
BENCHMARK(referenceCheck)->Name("reference/check_pending");

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
