#include "internal/service/account/tables.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

namespace ostrel::service {

namespace {

constexpr std::array<std::string_view, 7> patternTexts = {
    "^prj_[A-Za-z0-9_-]{1,150}$", "^emp_[A-Za-z0-9_-]{1,150}$",        "^[A-Za-z0-9_-]{1,100}$",
    "^[A-Za-z0-9_-]{1,100}$",     "^cfm_[0-9a-f]{16}$", "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$",
    "^lfd_[a-z2-7]{26}$",
};

const std::array<std::unique_ptr<re2::RE2>, 7>& compiled() {
  static const auto all = [] {
    std::array<std::unique_ptr<re2::RE2>, 7> out;
    for (size_t i = 0; i < patternTexts.size(); i++) {
      out[i] = std::make_unique<re2::RE2>(patternTexts[i], re2::RE2::Quiet);
      if (!out[i]->ok()) {
        std::fprintf(stderr, "service: start-up pattern %zu does not compile\n", i);
        std::abort();
      }
    }
    return out;
  }();
  return all;
}

}  // namespace

bool Matches(Pattern p, std::string_view text) {
  return re2::RE2::FullMatch(text, *compiled()[static_cast<size_t>(p)]);
}

void InitTables() { (void)compiled(); }

std::string_view thisOSFor(std::string_view platform) { return platform == "darwin" ? "macos" : platform; }

std::string_view thisOS() {
#if defined(__APPLE__)
  return thisOSFor("darwin");
#else
  return thisOSFor("linux");
#endif
}

std::optional<std::string_view> helperKind(std::string_view word) {
  if (word == "accessibility") return "accessibility";
  if (word == "screen") return "screen_recording";
  if (word == "computer_use") return "computer_use";
  return std::nullopt;
}

bool publisherStep(std::string_view step) {
  return step == "room_connected" || step == "track_published" || step == "first_frame" ||
         step == "viewer_subscribed";
}

}  // namespace ostrel::service
