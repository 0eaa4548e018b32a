# The portable copies of the program (the players' tarball, scripts/package): the same objects,
# linked so that they run on any distribution with the C library 2.36 or newer. A program whose
# property KORVANE_PORTABLE is on links into itself every library it needs that Debian ships as a
# static archive: SDL2 (with libXss), FreeType, libpng, zlib, bzip2, libdeflate, Dear ImGui's stb,
# libcurl with OpenSSL and all its archived dependencies, and the C++ runtime. The few without an
# archive (Kerberos, Cyrus SASL, p11-kit, ISA-L, and SDL's libsamplerate and libdecor) are copied
# beside it by packaging/build-portable and found through the run path "$ORIGIN/lib". The
# libraries of the desktop itself (X11, Wayland, the sound servers' clients, Mesa) stay the
# system's.
#
# korvane_core.cmake and src/gui/CMakeLists.txt name each outside library twice through
# korvane_link_libraries: the way every other program of the build links it, and the portable way.
include_guard(GLOBAL)

# True for the program being linked (the consumer), not for the library naming it.
set(KORVANE_IS_PORTABLE "$<BOOL:$<TARGET_PROPERTY:KORVANE_PORTABLE>>")

# Links `target` (PUBLIC) against the items `ordinary` in every program but the portable ones,
# which get `portable` instead. Both are lists; give each as one quoted argument.
function(korvane_link_libraries target ordinary portable)
  target_link_libraries(${target} PUBLIC "$<$<NOT:${KORVANE_IS_PORTABLE}>:${ordinary}>"
                        "$<${KORVANE_IS_PORTABLE}:${portable}>")
endfunction()

# The static archive of library `name` (libNAME.a) in KORVANE_ARCHIVE_NAME, or NOTFOUND: only the
# portable programs need them, and they check.
function(korvane_find_archive name)
  string(TOUPPER ${name} upper)
  string(MAKE_C_IDENTIFIER ${upper} upper)
  find_library(KORVANE_ARCHIVE_${upper} NAMES lib${name}.a
               DOC "Static archive of ${name}, linked into the portable program")
endfunction()

# Every archive that a portable program links in.
set(KORVANE_PORTABLE_ARCHIVES
    SDL2 Xss freetype png16 brotlidec brotlicommon z bz2 deflate imgui stb
    curl nghttp2 rtmp ssh2 psl ldap lber gnutls idn2 unistring ssl crypto hogweed nettle gmp tasn1
    zstd)
foreach(name ${KORVANE_PORTABLE_ARCHIVES})
  korvane_find_archive(${name})
endforeach()

# libcurl as the portable program links it: its archive and those of what it needs (Debian's is
# built with HTTP/2, IDN, RTMP over GnuTLS, SSH, the public suffix list, GSS-API, LDAP, zstd and
# brotli), in an order where each archive comes before the ones it needs. Three stay shared, and
# copied: Kerberos's GSS-API and p11-kit, of which Debian ships no archive, and Cyrus SASL, whose
# archive carries its SQL plugins and with them a need for the MySQL and PostgreSQL clients.
set(KORVANE_CURL_PORTABLE
    ${KORVANE_ARCHIVE_CURL} ${KORVANE_ARCHIVE_NGHTTP2} ${KORVANE_ARCHIVE_RTMP}
    ${KORVANE_ARCHIVE_SSH2} ${KORVANE_ARCHIVE_PSL} ${KORVANE_ARCHIVE_LDAP} ${KORVANE_ARCHIVE_LBER}
    ${KORVANE_ARCHIVE_GNUTLS} ${KORVANE_ARCHIVE_IDN2} ${KORVANE_ARCHIVE_UNISTRING}
    ${KORVANE_ARCHIVE_SSL} ${KORVANE_ARCHIVE_CRYPTO} ${KORVANE_ARCHIVE_HOGWEED}
    ${KORVANE_ARCHIVE_NETTLE} ${KORVANE_ARCHIVE_GMP} ${KORVANE_ARCHIVE_TASN1}
    ${KORVANE_ARCHIVE_ZSTD} ${KORVANE_ARCHIVE_BROTLIDEC} ${KORVANE_ARCHIVE_BROTLICOMMON}
    ${KORVANE_ARCHIVE_Z} -lgssapi_krb5 -lsasl2 -lp11-kit)

# Makes `target` a portable program: the archives above, the C++ runtime linked in (a system
# whose Vulkan driver needs a newer libstdc++ than ours would fail to load it if we brought our
# own libstdc++.so), and the run path of the copied libraries. DT_RPATH rather than DT_RUNPATH:
# it serves the copied libraries' own dependencies too, and no LD_LIBRARY_PATH (a launcher's
# runtime, say) can put other copies before them.
function(korvane_make_portable target)
  foreach(name ${KORVANE_PORTABLE_ARCHIVES})
    string(TOUPPER ${name} upper)
    if(NOT KORVANE_ARCHIVE_${upper})
      message(FATAL_ERROR "lib${name}.a not found: the portable program links it in "
                          "(scripts/bootstrap installs the -dev packages that hold it)")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES KORVANE_PORTABLE ON BUILD_RPATH "\$ORIGIN/lib")
  # The linked-in archives stay the program's own: none of their symbols is exported, so the
  # copied libraries and the system's bind to their own copies (a Vulkan driver to the system's
  # libstdc++ and zlib), never to the program's.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL
                      -Wl,--as-needed -Wl,--disable-new-dtags)
endfunction()
