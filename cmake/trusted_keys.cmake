# Included by firmware/CMakeLists.txt: writes trusted_keys_builtin.cpp into
# the firmware's build folder from the file UPDATER_TRUSTED_KEYS names.
#
# Public keys the updater trusts whatever its key file says: a file of up to
# BUILTIN_TRUSTED_KEYS_MAX (firmware/trusted_keys_builtin.h) Ed25519 public
# keys in PEM, as `pkgtool keygen` or `openssl pkey -pubout` write them, one
# after another.
set(keys_header ${CMAKE_CURRENT_LIST_DIR}/../firmware/trusted_keys_builtin.h)
file(STRINGS ${keys_header} keys_max REGEX "BUILTIN_TRUSTED_KEYS_MAX = [0-9]+")
string(REGEX REPLACE ".*BUILTIN_TRUSTED_KEYS_MAX = ([0-9]+).*" "\\1" keys_max "${keys_max}")
if(NOT keys_max MATCHES "^[0-9]+$")
  message(FATAL_ERROR "firmware/trusted_keys_builtin.h defines no BUILTIN_TRUSTED_KEYS_MAX")
endif()
if(NOT CMAKE_SCRIPT_MODE_FILE)  # (cmake -P: the test of this file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${keys_header})
endif()
set(UPDATER_TRUSTED_KEYS "" CACHE FILEPATH
    "File of up to ${keys_max} Ed25519 public keys (PEM) compiled into the updater as trusted")
set(BUILTIN_KEYS "")
set(BUILTIN_KEY_COUNT 0)
if(UPDATER_TRUSTED_KEYS)
  file(READ ${UPDATER_TRUSTED_KEYS} keys_text)
  if(NOT CMAKE_SCRIPT_MODE_FILE)  # (cmake -P: the test of this file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UPDATER_TRUSTED_KEYS})
  endif()
  # An Ed25519 SubjectPublicKeyInfo is 44 DER bytes: 60 base64 characters,
  # the first 16 the fixed prefix.
  set(key_block "-----BEGIN PUBLIC KEY-----\r?\n(MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=)\r?\n-----END PUBLIC KEY-----")
  string(REGEX MATCHALL "${key_block}" blocks "${keys_text}")
  string(REGEX REPLACE "${key_block}" "" rest "${keys_text}")
  string(STRIP "${rest}" rest)
  list(LENGTH blocks BUILTIN_KEY_COUNT)
  if(NOT rest STREQUAL "" OR BUILTIN_KEY_COUNT EQUAL 0 OR BUILTIN_KEY_COUNT GREATER keys_max)
    message(FATAL_ERROR "UPDATER_TRUSTED_KEYS: ${UPDATER_TRUSTED_KEYS} must hold 1 to ${keys_max} "
                        "Ed25519 public keys in PEM and nothing else")
  endif()
  foreach(block IN LISTS blocks)
    string(REGEX REPLACE "${key_block}" "\\1" body "${block}")
    string(LENGTH "${body}" body_length)
    if(NOT body_length EQUAL 60)
      message(FATAL_ERROR "UPDATER_TRUSTED_KEYS: a key in ${UPDATER_TRUSTED_KEYS} is not an Ed25519 public key")
    endif()
    string(APPEND BUILTIN_KEYS "    \"${body}\",\n")
  endforeach()
endif()
if(BUILTIN_KEY_COUNT EQUAL 0)
  set(BUILTIN_KEYS "    nullptr,\n")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/trusted_keys_builtin.cpp.new
     "// Made by the build from UPDATER_TRUSTED_KEYS.\n"
     "#include \"firmware/trusted_keys_builtin.h\"\n\n"
     "const char* const g_builtinTrustedKeys[] = {\n${BUILTIN_KEYS}};\n"
     "const int g_builtinTrustedKeyCount = ${BUILTIN_KEY_COUNT};\n")
file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/trusted_keys_builtin.cpp.new
     ${CMAKE_CURRENT_BINARY_DIR}/trusted_keys_builtin.cpp ONLY_IF_DIFFERENT)
