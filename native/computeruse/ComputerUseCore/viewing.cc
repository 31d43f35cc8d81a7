#include "native/computeruse/ComputerUseCore/viewing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace cucore {

std::string ClipName(std::string_view name) {
  std::string out;
  size_t kept = 0;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto n = int32_t(name.size());
  while (i < n && kept < MaxViewerName) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) continue;
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, size_t(len));
    ++kept;
  }
  return out;
}

ViewingText ViewingTextFor(const Viewing& v, Language lang) {
  const bool zh = lang == Language::Chinese;
  ViewingText t{.StopOnce = zh ? "停止这次共享" : "Stop this share",
                .TurnOff = zh ? "断开并关闭远程画面" : "Disconnect and turn off remote screen"};
  auto quoted = [](const std::string& name) { return "“" + ClipName(name) + "”"; };
  if (const auto* w = std::get_if<viewing::Watching>(&v)) {
    t.Status = quoted(w->Name) + (zh ? "正在看这台电脑" : " is watching this Mac");
  } else if (const auto* c = std::get_if<viewing::Controlling>(&v)) {
    t.Status = quoted(c->Name) + (zh ? "正在控制这台电脑" : " is controlling this Mac");
  } else {
    t.Status = zh ? "Ostrel 正在共享屏幕，等待观看设备" : "Ostrel is sharing the screen, waiting for a viewer";
  }
  return t;
}

}  // namespace cucore
