#include "native/computeruse/ComputerUseCore/host_line.h"

namespace cucore {

HostLineAction TreatHostLine(std::string_view line) {
  if (line.size() > MaxPipeLine) return hostline::Skip{};
  // A null command reads as absent, which the host is answered for; a
  // command of the wrong shape makes the whole line unreadable.
  auto l = ReadPipeLine(line);
  if (!l) return hostline::Skip{};
  if (l->Type == LiveCommandType) {
    if (!l->ID) return hostline::Skip{};
    if (!l->Command) return hostline::Answer{PipeResult{*l->ID, false}};
    return hostline::RunCommand{std::move(*l->ID), std::move(*l->Command)};
  }
  if (l->Type == InputResultType) {
    if (!l->ID) return hostline::Skip{};
    return hostline::InputResult{std::move(*l->ID), l->OK.value_or(false), std::move(l->Code)};
  }
  if (l->Type == ViewerType) {
    if (auto g = ViewerGrantFrom(*l)) return hostline::Grant{std::move(*g)};
    return hostline::Skip{};
  }
  return hostline::Skip{};
}

}  // namespace cucore
