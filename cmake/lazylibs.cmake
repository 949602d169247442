# libcurl and libgit2 pull in dozens of shared libraries, libcrypto is large,
# and libqrencode, libarchive, zlib, md4c and libedit serve a few commands:
# loading them would dominate the start-up of every run. They are opened on
# first use instead (src/cli/lazylib, table in libraries.def):
# CURL::libcurl, PkgConfig::LIBGIT2, zelvorn::crypto, zelvorn::qrencode,
# zelvorn::archive and zelvorn::zlib give their headers and link the
# forwarding shims, not the libraries themselves. (The sandbox, a server,
# links the real OpenSSL::Crypto.)
pkg_check_modules(CURLPC REQUIRED libcurl)
pkg_check_modules(LIBGIT2 REQUIRED libgit2)

function(zelvorn_soname out library_name)
  find_library(lib_${library_name} NAMES ${library_name} REQUIRED)
  execute_process(COMMAND objdump -p ${lib_${library_name}} OUTPUT_VARIABLE dump ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" _ "${dump}")
  if(CMAKE_MATCH_1)
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    get_filename_component(name ${lib_${library_name}} NAME)
    set(${out} ${name} PARENT_SCOPE)
  endif()
endfunction()

# The table of libraries opened on first use (src/cli/lazylib/libraries.def):
# for each row its soname, for the code (cli/lazylib/sonames.hpp), and the
# Debian package that ships it, for the package's Depends
# (ZELVORN_LAZY_PACKAGES) and for the packaging test (lazy-libraries.txt).
set(ZELVORN_LAZY_TABLE ${PROJECT_SOURCE_DIR}/src/cli/lazylib/libraries.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVORN_LAZY_TABLE})
file(STRINGS ${ZELVORN_LAZY_TABLE} rows REGEX "^ZELVORN_LAZY_LIBRARY\\(")
find_program(DPKG_QUERY dpkg-query)
set(ZELVORN_LAZY_PACKAGES "")
set(sonames_header "// Generated from src/cli/lazylib/libraries.def by cmake/lazylibs.cmake.\n#pragma once\n")
set(lazy_listing "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^ZELVORN_LAZY_LIBRARY\\(([A-Z0-9_]+), *([^,) ]+), *([^,) ]+)\\)")
    message(FATAL_ERROR "libraries.def: cannot read the row '${row}'")
  endif()
  set(key ${CMAKE_MATCH_1})
  set(link_name ${CMAKE_MATCH_2})
  set(package ${CMAKE_MATCH_3})
  zelvorn_soname(soname ${link_name})
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -S "*/${soname}" OUTPUT_VARIABLE owners ERROR_QUIET)
    string(REGEX MATCH "^([^:, ]+)" _ "${owners}")
    if(CMAKE_MATCH_1)
      set(package ${CMAKE_MATCH_1})
    endif()
  endif()
  set(ZELVORN_${key}_SONAME ${soname})
  list(APPEND ZELVORN_LAZY_PACKAGES ${package})
  string(APPEND sonames_header "#define ZELVORN_${key}_SONAME \"${soname}\"\n")
  string(APPEND lazy_listing "${soname} ${package}\n")
endforeach()
list(REMOVE_DUPLICATES ZELVORN_LAZY_PACKAGES)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/cli/lazylib/sonames.hpp CONTENT "${sonames_header}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lazy-libraries.txt CONTENT "${lazy_listing}")

add_library(zelvorn_lazylibs STATIC
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/lazy.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/curl.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/git2.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/crypto.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/qrencode.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/archive.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/zlib.cpp)
target_include_directories(zelvorn_lazylibs PUBLIC
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated ${CURLPC_INCLUDE_DIRS} ${LIBGIT2_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR}
  ${QRENCODE_INCLUDE_DIRS} ${LIBARCHIVE_INCLUDE_DIRS})
target_link_libraries(zelvorn_lazylibs PUBLIC ${CMAKE_DL_LIBS})

add_library(CURL::libcurl INTERFACE IMPORTED)
target_link_libraries(CURL::libcurl INTERFACE zelvorn_lazylibs)
add_library(PkgConfig::LIBGIT2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBGIT2 INTERFACE zelvorn_lazylibs)
add_library(zelvorn::crypto INTERFACE IMPORTED)
target_link_libraries(zelvorn::crypto INTERFACE zelvorn_lazylibs)
add_library(zelvorn::qrencode INTERFACE IMPORTED)
target_link_libraries(zelvorn::qrencode INTERFACE zelvorn_lazylibs)
add_library(zelvorn::archive INTERFACE IMPORTED)
target_link_libraries(zelvorn::archive INTERFACE zelvorn_lazylibs)

# Small libraries every run loads are linked from their static archives when
# the system has them: each shared library costs start-up time to map and
# relocate.
function(zelvorn_prefer_static name archive fallback)
  find_library(ZELVORN_STATIC_${name} NAMES ${archive})
  add_library(zelvorn::${name} INTERFACE IMPORTED)
  if(ZELVORN_STATIC_${name})
    target_link_libraries(zelvorn::${name} INTERFACE ${ZELVORN_STATIC_${name}})
  else()
    target_link_libraries(zelvorn::${name} INTERFACE ${fallback})
  endif()
endfunction()
zelvorn_prefer_static(yaml-cpp libyaml-cpp.a yaml-cpp::yaml-cpp)
zelvorn_prefer_static(pcre2 libpcre2-8.a PkgConfig::PCRE2)
# zlib serves only the build's parallel gzip writer: opened on first use.
add_library(zelvorn::zlib INTERFACE IMPORTED)
target_link_libraries(zelvorn::zlib INTERFACE zelvorn_lazylibs)
zelvorn_prefer_static(pugixml libpugixml.a PkgConfig::PUGIXML)
# xxHash digests the files of the image cache (the build alone uses it).
zelvorn_prefer_static(xxhash libxxhash.a PkgConfig::XXHASH)
