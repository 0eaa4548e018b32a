# The portable copies of the program (the players' tarball, scripts/package): the same objects,
# linked so that they run on any distribution with the C library 2.36 or newer. A program whose
# property KORVANE_PORTABLE is on links the libraries that Debian ships as static archives into
# itself (SDL2, FreeType, libpng, zlib, bzip2, libdeflate, Dear ImGui's stb, and the C++ runtime);
# the others (libcurl with what it needs, ISA-L, and SDL's small helpers) are copied beside it by
# packaging/build-portable and found through the run path "$ORIGIN/lib". The libraries of the
# desktop itself (X11, Wayland, the sound servers' clients, Mesa) stay the system's.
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

foreach(name SDL2 freetype png16 brotlidec brotlicommon z bz2 deflate imgui stb)
  korvane_find_archive(${name})
endforeach()

# Makes `target` a portable program: the archives above, the C++ runtime linked in (a system
# whose Vulkan driver needs a newer libstdc++ than ours would fail to load it if we brought our
# own libstdc++.so), and the run path of the copied libraries. DT_RPATH rather than DT_RUNPATH:
# it serves the copied libraries' own dependencies too, and no LD_LIBRARY_PATH (a launcher's
# runtime, say) can put other copies before them.
function(korvane_make_portable target)
  foreach(name SDL2 FREETYPE PNG16 BROTLIDEC BROTLICOMMON Z BZ2 DEFLATE IMGUI STB)
    if(NOT KORVANE_ARCHIVE_${name})
      string(TOLOWER ${name} lower)
      message(FATAL_ERROR "lib${lower}.a not found: the portable program links it in "
                          "(scripts/bootstrap installs the -dev packages that hold it)")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES KORVANE_PORTABLE ON BUILD_RPATH "\$ORIGIN/lib")
  # The linked-in archives stay the program's own: none of their symbols is exported, so the
  # copied libraries and the system's bind to their own copies (libcurl to lib/libz.so.1, a
  # Vulkan driver to the system's libstdc++), never to the program's.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL
                      -Wl,--as-needed -Wl,--disable-new-dtags)
endfunction()
