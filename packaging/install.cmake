# Install rules and the Debian package.
#
#   cmake --install build/release --prefix /usr/local
#       bin/staticd, share/man/man8/staticd.8.gz, lib/systemd/system/staticd.service,
#       share/doc/staticd/ (README, reference, deployment, architecture, performance,
#       copyright, changelog)
#   cmake --preset package && cmake --build --preset package && cpack --preset package
#       build/package/staticd_<version>_<arch>.deb
#
# The unit names the binary by its installed path, so it is written at install time,
# when the prefix (from --prefix, CMAKE_INSTALL_PREFIX or CPack's /usr) is known.

include(GNUInstallDirs)

set(STATICD_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd unit goes, relative to the install prefix unless absolute")
set(STATICD_MAINTAINER "staticd developers <staticd@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})

# Man page and changelog go in compressed, without a time stamp in the gzip
# header, as Debian expects them.
find_program(STATICD_GZIP gzip REQUIRED)
foreach(_doc staticd.8 changelog)
  add_custom_command(
    OUTPUT ${_gen}/${_doc}.gz
    COMMAND ${STATICD_GZIP} -9nc ${_pkg}/${_doc} > ${_gen}/${_doc}.gz
    DEPENDS ${_pkg}/${_doc}
    VERBATIM)
  list(APPEND _compressed ${_gen}/${_doc}.gz)
endforeach()
add_custom_target(staticd_docs ALL DEPENDS ${_compressed})

install(TARGETS staticd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_gen}/staticd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES
          ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_SOURCE_DIR}/docs/reference.md
          ${CMAKE_SOURCE_DIR}/docs/deployment.md
          ${CMAKE_SOURCE_DIR}/docs/architecture.md
          ${CMAKE_SOURCE_DIR}/docs/performance.md
          ${_pkg}/copyright
          ${_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(IS_ABSOLUTE "${STATICD_SYSTEMD_UNIT_DIR}")
  set(_unit_dest "${STATICD_SYSTEMD_UNIT_DIR}")
else()
  set(_unit_dest "\${CMAKE_INSTALL_PREFIX}/${STATICD_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  set(STATICD_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${_pkg}/staticd.service.in\" \"${_gen}/staticd.service\" @ONLY)
  file(INSTALL DESTINATION \"${_unit_dest}\" TYPE FILE FILES \"${_gen}/staticd.service\")
")

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME staticd)
set(CPACK_PACKAGE_VENDOR "staticd developers")
set(CPACK_PACKAGE_CONTACT "${STATICD_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast static-file web server")
set(CPACK_PACKAGE_DESCRIPTION
    "staticd serves one directory tree over plain HTTP/1.0 and HTTP/1.1 on TCP\n"
    "port 8080: files whole or in byte ranges, conditional requests, directory\n"
    "listings and canonical redirects. It has no options and no configuration\n"
    "file, writes nothing to disk and takes the directory to serve from the\n"
    "WWWROOT environment variable. The package ships a sandboxed systemd unit\n"
    "that serves /srv/www.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STATICD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "media-types")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tzdata")
set(CPACK_DEBIAN_PACKAGE_PROVIDES "httpd")
# Enable and start the unit on install, stop it on removal, forget it on purge:
# what Debian's own service packages do.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
