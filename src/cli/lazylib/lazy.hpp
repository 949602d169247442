// Heavy C libraries (libcurl and libgit2 with their dozens of dependencies,
// libcrypto, libqrencode, libarchive, zlib, md4c, libedit) are opened on
// first use rather than at start-up, so that a short run pays for none of
// them. libraries.def is the table of them. Most have a shim (curl.cpp,
// git2.cpp, ...) that defines the functions the program calls and forwards
// them to the real library, opened with dlopen() the first time any of them
// is called. A function the shim does not define yet shows up as an
// undefined reference at link time: add a FORWARD line for it.
#pragma once

// ZELVORN_<KEY>_SONAME for every row of libraries.def.
#include "cli/lazylib/sonames.hpp"

namespace zelvorn::lazylib {

// Address of `name` in the shared library `soname`, one of the table's; the
// library is opened on the first call. Throws std::runtime_error when either
// cannot be found, std::logic_error for a library not in the table.
void* symbol(const char* soname, const char* name);

}  // namespace zelvorn::lazylib

#define ZELVORN_FORWARD(soname, ret, name, params, args)                                            \
  extern "C" ret name params {                                                                      \
    static const auto real = reinterpret_cast<decltype(&::name)>(::zelvorn::lazylib::symbol(soname, #name)); \
    return real args;                                                                               \
  }
