// Loads libcurl on first use instead of at process start. The HTTP library pulls in some thirty
// shared libraries (TLS, Kerberos, LDAP, compression...) whose loading and relocation would
// otherwise dominate the start-up of every command, including the ones that never touch a
// cluster. This file defines the libcurl entry points the program uses; each resolves the real
// function from libcurl.so.4 once and forwards to it. Linked into jex-package only, with
// --as-needed, so the executable does not list libcurl as a load-time dependency.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

Library& library() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    lib.handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_GLOBAL);
    if (!lib.handle) {
      const char* e = dlerror();
      lib.error = e ? e : "libcurl.so.4 could not be loaded";
    }
  });
  return lib;
}

template <typename Fn>
Fn resolve(const char* name) {
  Library& lib = library();
  if (!lib.handle) return nullptr;
  return reinterpret_cast<Fn>(dlsym(lib.handle, name));
}

#define JEX_CURL_FN(ret, name, params)             \
  using name##_t = ret(*) params;                  \
  name##_t real_##name() {                         \
    static name##_t fn = resolve<name##_t>(#name); \
    return fn;                                     \
  }

JEX_CURL_FN(CURLcode, curl_global_init, (long))
JEX_CURL_FN(void, curl_global_cleanup, (void))
JEX_CURL_FN(CURL*, curl_easy_init, (void))
JEX_CURL_FN(void, curl_easy_cleanup, (CURL*))
JEX_CURL_FN(void, curl_easy_reset, (CURL*))
JEX_CURL_FN(CURL*, curl_easy_duphandle, (CURL*))
JEX_CURL_FN(CURLcode, curl_easy_setopt, (CURL*, CURLoption, ...))
JEX_CURL_FN(CURLcode, curl_easy_getinfo, (CURL*, CURLINFO, ...))
JEX_CURL_FN(CURLcode, curl_easy_perform, (CURL*))
JEX_CURL_FN(const char*, curl_easy_strerror, (CURLcode))
JEX_CURL_FN(char*, curl_easy_escape, (CURL*, const char*, int))
JEX_CURL_FN(char*, curl_easy_unescape, (CURL*, const char*, int, int*))
JEX_CURL_FN(void, curl_free, (void*))
JEX_CURL_FN(struct curl_slist*, curl_slist_append, (struct curl_slist*, const char*))
JEX_CURL_FN(void, curl_slist_free_all, (struct curl_slist*))
JEX_CURL_FN(CURLM*, curl_multi_init, (void))
JEX_CURL_FN(CURLMcode, curl_multi_cleanup, (CURLM*))
JEX_CURL_FN(CURLMcode, curl_multi_add_handle, (CURLM*, CURL*))
JEX_CURL_FN(CURLMcode, curl_multi_remove_handle, (CURLM*, CURL*))
JEX_CURL_FN(CURLMcode, curl_multi_perform, (CURLM*, int*))
JEX_CURL_FN(CURLMcode, curl_multi_poll, (CURLM*, struct curl_waitfd[], unsigned int, int, int*))
JEX_CURL_FN(CURLMcode, curl_multi_wait, (CURLM*, struct curl_waitfd[], unsigned int, int, int*))
JEX_CURL_FN(CURLMcode, curl_multi_wakeup, (CURLM*))
JEX_CURL_FN(CURLMsg*, curl_multi_info_read, (CURLM*, int*))
JEX_CURL_FN(const char*, curl_multi_strerror, (CURLMcode))
JEX_CURL_FN(CURLMcode, curl_multi_setopt, (CURLM*, CURLMoption, ...))
JEX_CURL_FN(char*, curl_version, (void))

#undef JEX_CURL_FN

// The text for a library that could not be loaded.
const char* load_failure() {
  static std::string text;
  static std::once_flag once;
  std::call_once(once, [] { text = "Failed initialization (" + library().error + ")"; });
  return text.c_str();
}

// The variadic argument of a setopt call, read the way libcurl reads it: by the option's type
// range.
struct OptArg {
  long l = 0;
  void* p = nullptr;
  curl_off_t off = 0;
  int kind = 0;  // 0 long, 1 pointer, 2 off_t
};

OptArg read_opt_arg(int option, va_list ap) {
  OptArg a;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    a.l = va_arg(ap, long);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    a.kind = 2;
    a.off = va_arg(ap, curl_off_t);
  } else {
    // Objects, functions and blobs: object and function pointers have the same size here.
    a.kind = 1;
    a.p = va_arg(ap, void*);
  }
  return a;
}

// Calls a setopt-style function with the argument in the type it was read as.
template <typename Fn, typename Handle, typename Option>
auto forward_opt(Fn fn, Handle* handle, Option option, const OptArg& a) {
  switch (a.kind) {
    case 0:
      return fn(handle, option, a.l);
    case 2:
      return fn(handle, option, a.off);
    default:
      return fn(handle, option, a.p);
  }
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto fn = real_curl_global_init();
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
  if (auto fn = real_curl_global_cleanup()) fn();
}

CURL* curl_easy_init(void) {
  auto fn = real_curl_easy_init();
  return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (auto fn = real_curl_easy_cleanup()) fn(curl);
}

void curl_easy_reset(CURL* curl) {
  if (auto fn = real_curl_easy_reset()) fn(curl);
}

CURL* curl_easy_duphandle(CURL* curl) {
  auto fn = real_curl_easy_duphandle();
  return fn ? fn(curl) : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto fn = real_curl_easy_setopt();
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  OptArg a = read_opt_arg(option, ap);
  va_end(ap);
  return forward_opt(fn, curl, option, a);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto fn = real_curl_easy_getinfo();
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every kind of information is returned through a pointer
  va_end(ap);
  return fn(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
  auto fn = real_curl_easy_perform();
  return fn ? fn(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto fn = real_curl_easy_strerror();
  return fn ? fn(code) : load_failure();
}

char* curl_easy_escape(CURL* curl, const char* s, int length) {
  auto fn = real_curl_easy_escape();
  return fn ? fn(curl, s, length) : nullptr;
}

char* curl_easy_unescape(CURL* curl, const char* s, int length, int* outlength) {
  auto fn = real_curl_easy_unescape();
  return fn ? fn(curl, s, length, outlength) : nullptr;
}

void curl_free(void* p) {
  if (auto fn = real_curl_free()) fn(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  auto fn = real_curl_slist_append();
  return fn ? fn(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto fn = real_curl_slist_free_all()) fn(list);
}

CURLM* curl_multi_init(void) {
  auto fn = real_curl_multi_init();
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  auto fn = real_curl_multi_cleanup();
  return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* c) {
  auto fn = real_curl_multi_add_handle();
  return fn ? fn(m, c) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* c) {
  auto fn = real_curl_multi_remove_handle();
  return fn ? fn(m, c) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  auto fn = real_curl_multi_perform();
  return fn ? fn(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* ret) {
  auto fn = real_curl_multi_poll();
  return fn ? fn(m, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wait(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* ret) {
  auto fn = real_curl_multi_wait();
  return fn ? fn(m, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  auto fn = real_curl_multi_wakeup();
  return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  auto fn = real_curl_multi_info_read();
  return fn ? fn(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto fn = real_curl_multi_strerror();
  return fn ? fn(code) : load_failure();
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  auto fn = real_curl_multi_setopt();
  if (!fn) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  OptArg a = read_opt_arg(option, ap);
  va_end(ap);
  return forward_opt(fn, m, option, a);
}

char* curl_version(void) {
  auto fn = real_curl_version();
  return fn ? fn() : const_cast<char*>("libcurl (not loaded)");
}

}  // extern "C"
