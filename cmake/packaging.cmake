# Installation and the Debian package.
#
# `cmake --install` puts under the prefix: bin/zelvorn, share/zelvorn (the
# data directory), the shell completion scripts where bash-completion, zsh
# and fish look for them, and one manual page per command group, generated
# from the command tree when the program is built.

set(ZELVORN_COMPLETION_DIR ${PROJECT_SOURCE_DIR}/data/autocomplete)
install(FILES ${ZELVORN_COMPLETION_DIR}/zelvorn-complete.bash
        DESTINATION share/bash-completion/completions RENAME zelvorn)
install(FILES ${ZELVORN_COMPLETION_DIR}/zelvorn-complete.zsh
        DESTINATION share/zsh/vendor-completions RENAME _zelvorn)
install(FILES ${ZELVORN_COMPLETION_DIR}/zelvorn-complete.fish
        DESTINATION share/fish/vendor_completions.d RENAME zelvorn.fish)

# Manual pages: the program writes them from its own command tree, so every
# command registered anywhere appears without touching this file. The run
# has a HOME inside the build tree, so no user's settings take part (the
# pages show "~" for paths under it). Pages are installed compressed, as
# Debian wants them (gzip -n: no name or time stamp, so builds repeat).
set(ZELVORN_MAN_DIR ${PROJECT_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${ZELVORN_MAN_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZELVORN_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELVORN_MAN_DIR}
  # A failure is reported but does not stop the build; the install test
  # notices missing pages.
  COMMAND ${CMAKE_COMMAND} -E env HOME=${PROJECT_BINARY_DIR}/CMakeFiles/manpages-home NO_COLOR=1
          sh -c "\"$0\" __manpages \"$1\" && gzip -9nf \"$1\"/*.1 || echo 'zelvorn: manual pages not written' >&2"
          $<TARGET_FILE:zelvorn> ${ZELVORN_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${ZELVORN_MAN_DIR}/.stamp
  DEPENDS zelvorn
  COMMENT "Writing manual pages from the command tree"
  VERBATIM)
add_custom_target(zelvorn_manpages ALL DEPENDS ${ZELVORN_MAN_DIR}/.stamp)
install(DIRECTORY ${ZELVORN_MAN_DIR}/ DESTINATION share/man/man1 FILES_MATCHING PATTERN "*.1.gz")

# Debian's documentation files: the copyright notice, the compressed
# changelog and the lintian overrides (packaging/), installed with the
# package.
set(ZELVORN_PACKAGE_REVISION 1)
set(ZELVORN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZELVORN_DOC_DIR ${PROJECT_BINARY_DIR}/package-doc)
string(TIMESTAMP ZELVORN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${ZELVORN_PACKAGING_DIR}/changelog.in ${ZELVORN_DOC_DIR}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${ZELVORN_DOC_DIR}/changelog.Debian.gz
  COMMAND gzip -9nkf ${ZELVORN_DOC_DIR}/changelog.Debian
  DEPENDS ${ZELVORN_DOC_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(zelvorn_package_doc ALL DEPENDS ${ZELVORN_DOC_DIR}/changelog.Debian.gz)
install(FILES ${ZELVORN_PACKAGING_DIR}/copyright ${ZELVORN_DOC_DIR}/changelog.Debian.gz DESTINATION share/doc/zelvorn)
install(FILES ${ZELVORN_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME zelvorn)

# The Debian package. dpkg-shlibdeps finds the libraries the executable is
# linked against; the libraries opened on first use (dlopen) are invisible
# to it: their packages come from the same table the code opens them by
# (src/cli/lazylib/libraries.def, read in cmake/lazylibs.cmake).
set(ZELVORN_PACKAGE_DEPENDS_LIST ${ZELVORN_LAZY_PACKAGES})
# sync runs rsync over ssh.
list(APPEND ZELVORN_PACKAGE_DEPENDS_LIST rsync openssh-client)
string(REPLACE ";" ", " ZELVORN_PACKAGE_DEPENDS "${ZELVORN_PACKAGE_DEPENDS_LIST}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelvorn")
set(CPACK_PACKAGE_CONTACT "Zelvorn developers <dev@zelvorn.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line tool of the Zelvorn platform")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZELVORN_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZELVORN_PACKAGE_DEPENDS}")
# Recommends: the Debian packages of the programs the commands run
# (src/cli/programs.def, whose hints name the same packages), less those
# already depended on, so that `apt install` brings them by default.
set(ZELVORN_PROGRAM_TABLE ${PROJECT_SOURCE_DIR}/src/cli/programs.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVORN_PROGRAM_TABLE})
file(STRINGS ${ZELVORN_PROGRAM_TABLE} program_rows REGEX "^ZELVORN_PROGRAM\\(")
set(ZELVORN_PACKAGE_RECOMMENDS_LIST bash-completion man-db)
foreach(row IN LISTS program_rows)
  if(NOT row MATCHES "^ZELVORN_PROGRAM\\(\"[^\"]+\", *\"([^\"]*)\"\\)")
    message(FATAL_ERROR "programs.def: cannot read the row '${row}'")
  endif()
  set(package ${CMAKE_MATCH_1})
  if(package AND NOT package IN_LIST ZELVORN_PACKAGE_DEPENDS_LIST AND NOT package IN_LIST ZELVORN_PACKAGE_RECOMMENDS_LIST)
    list(APPEND ZELVORN_PACKAGE_RECOMMENDS_LIST ${package})
  endif()
endforeach()
string(REPLACE ";" ", " ZELVORN_PACKAGE_RECOMMENDS "${ZELVORN_PACKAGE_RECOMMENDS_LIST}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${ZELVORN_PACKAGE_RECOMMENDS}")
set(CPACK_PACKAGE_DESCRIPTION
    "zelvorn manages the resources of a Zelvorn platform through its REST API,\nbuilds projects into elements, pushes and deploys them, and bootstraps local\ninstallations.")
include(CPack)

# The end-to-end tests install the tree and inspect the package.
if(TARGET test_e2e)
  add_dependencies(test_e2e zelvorn_manpages zelvorn_package_doc)
endif()
