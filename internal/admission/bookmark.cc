#include "internal/admission/bookmark.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "internal/admission/ov_bookmark.h"

namespace ostrel::admission {

namespace {

base::Error stepError(std::string_view op, int status, int64_t code) {
  return base::Errorf("admission: bookmark {} failed (step {}, code {})", op, status, code);
}

}  // namespace

base::Result<std::vector<uint8_t>> CreateBookmark(std::string_view path) {
  if (path.empty() || path[0] != '/') return base::New("admission: bookmark create needs an absolute path");
  std::string cpath(path);
  uint8_t* out = nullptr;
  int64_t outlen = 0, code = 0;
  int status = ov_bookmark_create(cpath.c_str(), &out, &outlen, &code);
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (status != 0) return stepError("create", status, code);
  return std::vector<uint8_t>(out, out + outlen);
}

base::Result<ResolvedBookmark> ResolveBookmark(const std::vector<uint8_t>& data) {
  if (data.empty()) return base::New("admission: bookmark is empty");
  int lastStatus = 0;
  int64_t lastCode = 0;
  for (uint64_t opts : {ov_opts_scoped(), ov_opts_unscoped()}) {
    char buf[1025] = {};
    int stale = 0;
    int64_t code = 0;
    int status = ov_bookmark_resolve(data.data(), static_cast<int64_t>(data.size()), opts, buf, sizeof buf, &stale,
                                     &code);
    if (status != 0) {
      lastStatus = status;
      lastCode = code;
      continue;
    }
    std::string path = base::fs::CleanPath(std::string(buf, ::strnlen(buf, sizeof buf)));
    if (path.starts_with("/")) return ResolvedBookmark{std::move(path), stale != 0};
    lastStatus = 4;
    lastCode = 0;
  }
  return stepError("resolve", lastStatus, lastCode);
}

std::function<base::Result<std::vector<uint8_t>>(std::string_view)> createBookmark = CreateBookmark;
std::function<base::Result<ResolvedBookmark>(const std::vector<uint8_t>&)> resolveBookmark = ResolveBookmark;

}  // namespace ostrel::admission
