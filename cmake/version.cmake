# The program's version: the project's (the package, the manual page, the metainfo check) and the
# one the program names in its requests' User-Agent. A file of its own so that the fuzz build,
# which compiles the same library, has it too.
set(KORVANE_VERSION 0.1.0)
