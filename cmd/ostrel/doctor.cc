// `ostrel doctor`: the thirteen checks, as text or one JSON object; status 1
// when one fails.
#include "cmd/ostrel/doctor.h"

#include <CLI/CLI.hpp>

#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/tree.h"
#include "internal/doctor/doctor.h"

namespace ostrel::cmd {

namespace {

base::Error runDoctor(const base::Context& ctx, Env& e, const Args&) {
  auto cfg = e.App.LoadConfig();
  if (!cfg) return ConfigInvalidErr(cfg.error());
  // The HTTP checks leave the way the service's connections do.
  if (e.App.FollowProxy) e.App.FollowProxy(ctx);
  doctor::Report r{doctor::Run(ctx, doctor::Default(*cfg))};
  if (e.JSON) {
    if (auto err = PrintJSON(*e.Out, doctor::ToJSON(r))) return err;
  } else if (e.Out->Write(doctor::Text(r))) {
    return GeneralErr(kind::Internal, "cannot write the output");
  }
  return r.Failed() ? ExitOnly(ExitGeneral) : base::Error{};
}

}  // namespace

std::function<base::json::Value(const base::Context&)> ServiceDoctor(const config::Config& cfg) {
  // Built at each request, not at start: its sandbox probe would only slow
  // the service's start.
  return [cfg](const base::Context& ctx) {
    doctor::Env env = doctor::Default(cfg);
    env.ServiceProxy = nullptr;
    return doctor::ToJSON(doctor::Report{doctor::Run(ctx, env)});
  };
}

void AddDoctorCommand(Tree& t) {
  t.Command(t.Root(), "doctor", "Check this computer for problems (exit 1 when a check fails)", 0, runDoctor);
}

}  // namespace ostrel::cmd
