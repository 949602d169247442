// libcurl, opened on first use (see lazy.hpp).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "cli/lazylib/lazy.hpp"

// Binds the rows below to libcurl. The static pointer inside a forwarder is initialised once even
// when two threads make the first call together: one runs symbol() while the other waits for it. F
// fits functions with a fixed parameter list. The four that end in `...` cannot pass their
// arguments on by name, so VARIADIC further down reads the one value and forwards it.
#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_CURL_SONAME, ret, name, params, args)

// The forwarders add no state beyond the resolved address, so libcurl's own rules on handles and
// ownership still hold. Strings from curl_easy_escape() and curl_easy_unescape() are allocated by
// the library and go back through the curl_free row. curl_slist_append() returns the head of the
// list, or null on failure, in which case the old list still has to be freed by the caller. An
// easy handle is removed from its multi handle before it is cleaned up.
F(CURLcode, curl_global_init, (long flags), (flags))
F(void, curl_global_cleanup, (void), ())
F(char*, curl_version, (void), ())
F(CURL*, curl_easy_init, (void), ())
F(void, curl_easy_cleanup, (CURL * h), (h))
F(void, curl_easy_reset, (CURL * h), (h))
F(CURLcode, curl_easy_perform, (CURL * h), (h))
F(const char*, curl_easy_strerror, (CURLcode c), (c))
F(CURL*, curl_easy_duphandle, (CURL * h), (h))
F(CURLcode, curl_easy_pause, (CURL * h, int bitmask), (h, bitmask))
F(char*, curl_easy_escape, (CURL * h, const char* s, int n), (h, s, n))
F(char*, curl_easy_unescape, (CURL * h, const char* s, int n, int* out), (h, s, n, out))
F(void, curl_free, (void* p), (p))
F(curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))
F(void, curl_slist_free_all, (curl_slist * l), (l))
F(CURLM*, curl_multi_init, (void), ())
F(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
F(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
F(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
F(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))
F(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd* fds, unsigned n, int ms, int* numfds), (m, fds, n, ms, numfds))
F(CURLMcode, curl_multi_wait, (CURLM * m, curl_waitfd* fds, unsigned n, int ms, int* numfds), (m, fds, n, ms, numfds))
F(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))
F(const char*, curl_multi_strerror, (CURLMcode c), (c))
F(CURLSH*, curl_share_init, (void), ())
F(CURLSHcode, curl_share_cleanup, (CURLSH * s), (s))
F(const char*, curl_share_strerror, (CURLSHcode c), (c))

// The variadic setters and getters take exactly one argument after the
// option; every kind it can be (long, curl_off_t, pointer, function pointer)
// travels in one general-purpose register, so it is passed on as a pointer.
#define VARIADIC(ret, name, handle_type, option_type)                                                 \
  extern "C" ret name(handle_type handle, option_type option, ...) {                                 \
    static const auto real =                                                                          \
        reinterpret_cast<decltype(&::name)>(::zelvorn::lazylib::symbol(ZELVORN_CURL_SONAME, #name)); \
    va_list ap;                                                                                       \
    va_start(ap, option);                                                                             \
    void* value = va_arg(ap, void*);                                                                  \
    va_end(ap);                                                                                       \
    return real(handle, option, value);                                                               \
  }

VARIADIC(CURLcode, curl_easy_setopt, CURL*, CURLoption)
VARIADIC(CURLcode, curl_easy_getinfo, CURL*, CURLINFO)
VARIADIC(CURLMcode, curl_multi_setopt, CURLM*, CURLMoption)
VARIADIC(CURLSHcode, curl_share_setopt, CURLSH*, CURLSHoption)
