# The publisher's minisign public keys, as the build settings take them: the base64 line of a
# minisign public key file (the second line of `minisign.pub`). It encodes 42 bytes: "Ed" (the
# algorithm), an 8-byte key ID and a 32-byte Ed25519 key; 42 bytes are 56 base64 characters
# without padding, and "Ed" fixes the first two ("RW") and four values of the third (Q to T). A
# line of that form is a key that the program's parser accepts, so a setting that passes here
# cannot fail at run time.
include_guard(GLOBAL)

# Fails the configure step, naming the word, unless `keys` is empty or minisign public keys
# separated by blanks. Sets `out_var` to the keys separated by single spaces, as the program reads
# them.
function(korvane_check_package_keys setting keys out_var)
  if(keys MATCHES ";")
    message(FATAL_ERROR "${setting}: keys are separated by spaces, not by \";\"")
  endif()
  string(REGEX MATCHALL "[^ \t\r\n]+" words "${keys}")
  foreach(word IN LISTS words)
    string(LENGTH "${word}" length)
    if(length EQUAL 56 AND word MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
      continue()
    endif()
    # A long word may be a secret key pasted by mistake (212 characters): only its start is shown.
    if(length GREATER 100)
      string(SUBSTRING "${word}" 0 10 start)
      set(word "${start}... (${length} characters)")
    endif()
    message(FATAL_ERROR
      "${setting}: \"${word}\" is not a minisign public key. Give the base64 line of a minisign "
      "public key file (the second line of the .pub file: 56 characters starting with RW), "
      "several separated by spaces.")
  endforeach()
  list(JOIN words " " joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

# The key of a minisign public key file (its second line), checked as above.
function(korvane_read_package_key file out_var)
  file(STRINGS "${file}" lines)
  list(LENGTH lines count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "${file} is not a minisign public key file")
  endif()
  list(GET lines 1 key)
  korvane_check_package_keys("${file}" "${key}" key)
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

# Run as a script (cmake -DKEYS=... -P package_keys.cmake), the check alone, for its tests.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvane_check_package_keys(KORVANE_PACKAGE_PUBLIC_KEYS "${KEYS}" checked)
  message(STATUS "keys: [${checked}]")
endif()
