#include "internal/service/account/legacy_pairing.h"

#include "internal/obs/redact.h"

namespace ostrel::service {

std::pair<identity::PairingRecord, std::string> LegacyPairing(const std::string& dataDir,
                                                              std::string_view productAPI) {
  auto rec = identity::Local(dataDir).Record();
  if (!rec) return {};
  auto account = identity::NewProfile(rec->Server, rec->OwnerUserID);
  auto install = identity::NewProfile(productAPI, rec->OwnerUserID);
  const bool same = account && install && account->Server == install->Server;
  return {*rec, std::string(same ? LegacyRetained : LegacyArchived)};
}

base::Error settleLegacyPairing(const base::Context& ctx, store::DB* db, const LegacySettleOptions& o) {
  auto [rec, word] = LegacyPairing(o.DataDir, o.ProductAPI);
  if (word.empty()) return {};
  obs::Logger log;
  if (o.Log) log = *o.Log;
  auto attrs = [&](std::string_view action, std::vector<obs::Attr> extra = {}) {
    std::vector<obs::Attr> a{{"reason", "legacy_pairing"},
                             {"record_server", rec.Server},
                             {"server", o.ProductAPI},
                             {"api_env", o.APIEnv},
                             {"action", action}};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  if (o.recoverDesktopWork) TRY(o.recoverDesktopWork(ctx, db));
  if (word == LegacyRetained) {
    log.Log(obs::Level::Info, "legacy pairing retained", attrs("retained"));
    return {};
  }
  identity::Local local(o.DataDir, o.Clock);
  auto archived = local.Archive(o.DataDir + "/" + std::string(LegacyDir));
  if (!archived) {
    log.Log(obs::Level::Error, "desktop mode refused",
            attrs("archive_failed", {{"err_kind", obs::ErrKind(archived.error())}}));
    return archived.error();
  }
  log.Log(obs::Level::Warn, "legacy pairing archived", attrs("archived"));
  return {};
}

}  // namespace ostrel::service
