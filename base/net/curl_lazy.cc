// The libcurl calls of http.cc and urlcheck.cc, loaded on first use.
//
// libcurl brings some thirty libraries with it (TLS, Kerberos, LDAP, SSH,
// ...), several with start-up work of their own. Linked directly, every start
// of the program pays for loading and relocating them, the short-lived task
// launcher copies too, which never make a request. So the program links these
// forwarders instead, and the library is opened the first time one is called.
// A library that cannot be opened makes each call fail the way libcurl
// reports failure (no handle, an error code); nothing aborts.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include "base/lazy_library.h"

static_assert(std::is_same_v<std::underlying_type_t<CURLoption>, int> ||
                  std::is_same_v<std::underlying_type_t<CURLoption>, unsigned int>,
              "va_start after a CURLoption needs an int-sized enum");

namespace {

#if defined(__APPLE__)
constexpr const char* kLibrary = "libcurl.4.dylib";
#else
constexpr const char* kLibrary = "libcurl.so.4";
#endif

struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  bool ok = false;
};

using base::lazylib::Bind;

Api load() {
  Api a;
  void* lib = base::lazylib::Open(kLibrary);
  if (lib == nullptr) return a;
  a.ok = Bind(lib, "curl_global_init", a.global_init) && Bind(lib, "curl_easy_init", a.easy_init) &&
         Bind(lib, "curl_easy_setopt", a.easy_setopt) && Bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
         Bind(lib, "curl_easy_pause", a.easy_pause) && Bind(lib, "curl_easy_strerror", a.easy_strerror) &&
         Bind(lib, "curl_free", a.free) && Bind(lib, "curl_multi_init", a.multi_init) &&
         Bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
         Bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
         Bind(lib, "curl_multi_perform", a.multi_perform) && Bind(lib, "curl_multi_poll", a.multi_poll) &&
         Bind(lib, "curl_multi_info_read", a.multi_info_read) && Bind(lib, "curl_multi_cleanup", a.multi_cleanup) &&
         Bind(lib, "curl_multi_wakeup", a.multi_wakeup) && Bind(lib, "curl_multi_strerror", a.multi_strerror) &&
         Bind(lib, "curl_slist_append", a.slist_append) && Bind(lib, "curl_slist_free_all", a.slist_free_all) &&
         Bind(lib, "curl_url", a.url) && Bind(lib, "curl_url_cleanup", a.url_cleanup) &&
         Bind(lib, "curl_url_get", a.url_get) && Bind(lib, "curl_url_set", a.url_set);
  if (!a.ok) std::fprintf(stderr, "cannot load %s: a function is missing\n", kLibrary);
  return a;
}

const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return api().ok ? api().easy_init() : nullptr; }

// The one variadic call: the option number says which type its argument has.
// The signature is libcurl's, an enum before the "...": its underlying type
// is int-sized, which promotion leaves as it is.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(h, opt, va_arg(ap, long));
  } else if (opt < CURLOPTTYPE_OFF_T || opt >= CURLOPTTYPE_BLOB) {
    // Data, function and blob pointers all travel as one pointer.
    rc = api().easy_setopt(h, opt, va_arg(ap, void*));
  } else {
    rc = api().easy_setopt(h, opt, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return rc;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

void curl_easy_cleanup(CURL* h) {
  if (api().ok) api().easy_cleanup(h);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) { return api().ok ? api().easy_pause(h, bitmask) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  return api().ok ? api().easy_strerror(code) : "the HTTP library cannot be loaded";
}

void curl_free(void* p) {
  if (api().ok) api().free(p);
}

CURLM* curl_multi_init(void) { return api().ok ? api().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api().ok ? api().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api().ok ? api().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().ok ? api().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs, int* ret) {
  return api().ok ? api().multi_poll(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return api().ok ? api().multi_info_read(m, left) : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return api().ok ? api().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }

CURLMcode curl_multi_wakeup(CURLM* m) { return api().ok ? api().multi_wakeup(m) : CURLM_INTERNAL_ERROR; }

const char* curl_multi_strerror(CURLMcode code) {
  return api().ok ? api().multi_strerror(code) : "the HTTP library cannot be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  return api().ok ? api().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (api().ok) api().slist_free_all(list);
}

CURLU* curl_url(void) { return api().ok ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (api().ok) api().url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().ok ? api().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().ok ? api().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

namespace base::http {

bool LoadCurl() { return api().ok; }

}  // namespace base::http
