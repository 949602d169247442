# libcurl and libgit2 pull in dozens of shared libraries, libcrypto is large
# and libqrencode serves one command: loading them would dominate the
# start-up of every run. They are opened on first use instead
# (src/cli/lazylib): CURL::libcurl, PkgConfig::LIBGIT2, zelvorn::crypto and
# zelvorn::qrencode give their headers and link the forwarding shims, not the
# libraries themselves. (The sandbox, a server, links the real
# OpenSSL::Crypto.)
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
zelvorn_soname(ZELVORN_CURL_SONAME curl)
zelvorn_soname(ZELVORN_GIT2_SONAME git2)
zelvorn_soname(ZELVORN_CRYPTO_SONAME crypto)
zelvorn_soname(ZELVORN_QRENCODE_SONAME qrencode)

add_library(zelvorn_lazylibs STATIC
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/lazy.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/curl.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/git2.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/crypto.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/lazylib/qrencode.cpp)
target_include_directories(zelvorn_lazylibs PUBLIC
  ${PROJECT_SOURCE_DIR}/src ${CURLPC_INCLUDE_DIRS} ${LIBGIT2_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR}
  ${QRENCODE_INCLUDE_DIRS})
target_compile_definitions(zelvorn_lazylibs PRIVATE
  ZELVORN_CURL_SONAME="${ZELVORN_CURL_SONAME}" ZELVORN_GIT2_SONAME="${ZELVORN_GIT2_SONAME}"
  ZELVORN_CRYPTO_SONAME="${ZELVORN_CRYPTO_SONAME}" ZELVORN_QRENCODE_SONAME="${ZELVORN_QRENCODE_SONAME}")
target_link_libraries(zelvorn_lazylibs PUBLIC ${CMAKE_DL_LIBS})

add_library(CURL::libcurl INTERFACE IMPORTED)
target_link_libraries(CURL::libcurl INTERFACE zelvorn_lazylibs)
add_library(PkgConfig::LIBGIT2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBGIT2 INTERFACE zelvorn_lazylibs)
add_library(zelvorn::crypto INTERFACE IMPORTED)
target_link_libraries(zelvorn::crypto INTERFACE zelvorn_lazylibs)
add_library(zelvorn::qrencode INTERFACE IMPORTED)
target_link_libraries(zelvorn::qrencode INTERFACE zelvorn_lazylibs)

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
zelvorn_prefer_static(pugixml libpugixml.a PkgConfig::PUGIXML)
