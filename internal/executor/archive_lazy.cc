// The libarchive calls of skills.cc, loaded on first use.
//
// libarchive brings ICU, libxml2 and several compressors with it; linked
// directly, every start of the program maps and relocates them, though only a
// skill install reads an archive. So the program links these forwarders
// instead, and the library is opened the first time one is called. A library
// that cannot be opened makes each call fail the way libarchive reports
// failure (no reader, ARCHIVE_FATAL, an error string); nothing aborts.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>

#include "base/lazy_library.h"

namespace {

#if defined(__APPLE__)
constexpr const char* kLibrary = "libarchive.13.dylib";
#else
constexpr const char* kLibrary = "libarchive.so.13";
#endif

struct Api {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_filter_count) filter_count = nullptr;
  decltype(&::archive_filter_code) filter_code = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  bool ok = false;
};

using base::lazylib::Bind;

Api load() {
  Api a;
  void* lib = base::lazylib::Open(kLibrary);
  if (lib == nullptr) return a;
  a.ok = Bind(lib, "archive_read_new", a.read_new) && Bind(lib, "archive_read_free", a.read_free) &&
         Bind(lib, "archive_read_support_filter_gzip", a.read_support_filter_gzip) &&
         Bind(lib, "archive_read_support_format_tar", a.read_support_format_tar) &&
         Bind(lib, "archive_read_support_format_zip_seekable", a.read_support_format_zip_seekable) &&
         Bind(lib, "archive_read_open_memory", a.read_open_memory) &&
         Bind(lib, "archive_read_next_header", a.read_next_header) && Bind(lib, "archive_read_data", a.read_data) &&
         Bind(lib, "archive_filter_count", a.filter_count) && Bind(lib, "archive_filter_code", a.filter_code) &&
         Bind(lib, "archive_error_string", a.error_string) &&
         Bind(lib, "archive_entry_filetype", a.entry_filetype) &&
         Bind(lib, "archive_entry_hardlink", a.entry_hardlink) &&
         Bind(lib, "archive_entry_pathname", a.entry_pathname) &&
         Bind(lib, "archive_entry_pathname_utf8", a.entry_pathname_utf8) &&
         Bind(lib, "archive_entry_perm", a.entry_perm);
  if (!a.ok) std::fprintf(stderr, "cannot load %s: a function is missing\n", kLibrary);
  return a;
}

const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

struct archive* archive_read_new(void) { return api().ok ? api().read_new() : nullptr; }

int archive_read_free(struct archive* a) { return api().ok ? api().read_free(a) : ARCHIVE_FATAL; }

int archive_read_support_filter_gzip(struct archive* a) {
  return api().ok ? api().read_support_filter_gzip(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  return api().ok ? api().read_support_format_tar(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip_seekable(struct archive* a) {
  return api().ok ? api().read_support_format_zip_seekable(a) : ARCHIVE_FATAL;
}

int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
  return api().ok ? api().read_open_memory(a, buf, size) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  return api().ok ? api().read_next_header(a, e) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
  return api().ok ? api().read_data(a, buf, size) : ARCHIVE_FATAL;
}

int archive_filter_count(struct archive* a) { return api().ok ? api().filter_count(a) : 0; }

int archive_filter_code(struct archive* a, int n) { return api().ok ? api().filter_code(a, n) : -1; }

const char* archive_error_string(struct archive* a) {
  return api().ok ? api().error_string(a) : "libarchive could not be loaded";
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return api().ok ? api().entry_filetype(e) : 0; }

const char* archive_entry_hardlink(struct archive_entry* e) { return api().ok ? api().entry_hardlink(e) : nullptr; }

const char* archive_entry_pathname(struct archive_entry* e) { return api().ok ? api().entry_pathname(e) : nullptr; }

const char* archive_entry_pathname_utf8(struct archive_entry* e) {
  return api().ok ? api().entry_pathname_utf8(e) : nullptr;
}

__LA_MODE_T archive_entry_perm(struct archive_entry* e) { return api().ok ? api().entry_perm(e) : 0; }

}  // extern "C"
