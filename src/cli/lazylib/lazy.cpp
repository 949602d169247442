/*
 * Turns a library name and a function name into an address, opening the library on the first
 * request and keeping its handle for later ones. The forwarders store the result in a
 * function-local static, so the lock and the lookup here are normally passed once per function.
 */
#include "cli/lazylib/lazy.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvorn::lazylib {

namespace {

#define ZELVORN_LAZY_LIBRARY(key, link_name, package) ZELVORN_##key##_SONAME,
constexpr const char* kTable[] = {
#include "cli/lazylib/libraries.def"
};
#undef ZELVORN_LAZY_LIBRARY

}  // namespace

void* symbol(const char* soname, const char* name) {
  // The package declares what the table lists and nothing else.
  if (std::none_of(std::begin(kTable), std::end(kTable), [&](const char* s) { return std::string(s) == soname; })) {
    throw std::logic_error(std::string(soname) + " is not in the table of libraries opened on first use");
  }
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] adds a null entry for a new name. When dlopen() fails the entry stays null, so a
  // later call tries again.
  void*& handle = handles[soname];
  if (!handle) {
    // RTLD_NOW makes an unresolved dependency fail here, as an exception, and not in the middle of
    // a later call.
    handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load ") + soname + ": " + dlerror());
  }
  dlerror();
  void* address = dlsym(handle, name);
  if (!address) throw std::runtime_error(std::string("cannot find ") + name + " in " + soname);
  return address;
}

}  // namespace zelvorn::lazylib
