#include "cli/lazylib/lazy.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvorn::lazylib {

void* symbol(const char* soname, const char* name) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  std::lock_guard<std::mutex> lock(mutex);
  void*& handle = handles[soname];
  if (!handle) {
    handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load ") + soname + ": " + dlerror());
  }
  dlerror();
  void* address = dlsym(handle, name);
  if (!address) throw std::runtime_error(std::string("cannot find ") + name + " in " + soname);
  return address;
}

}  // namespace zelvorn::lazylib
