# Build settings compiled into the program. The defaults are the empty,
# unconfigured values (the program reports what is missing and names the
# option that sets it), except the version.
set(KOVRA_RELAY_ADDRESS "" CACHE STRING "Relay endpoint host:port")
set(KOVRA_DEVICE_PASSWORD "" CACHE STRING "Device password for the relay login")
set(KOVRA_ISSUER_PUBLIC_KEY "" CACHE STRING "Invite issuer Ed25519 public key (64 hex characters)")
set(KOVRA_RELAY_HOST_KEY "" CACHE STRING "Relay SSH host key (authorized_keys line)")
set(KOVRA_UPDATE_BASE_URL "" CACHE STRING "Update channel base URL (https)")
set(KOVRA_RELEASE_PUBLIC_KEY "" CACHE STRING "Release-signing Ed25519 public key (64 hex characters)")
set(KOVRA_BUILD_VERSION "0.8.0.6" CACHE STRING "Build version, four dotted numbers")

# The values are written as C++ raw string literals so that any text survives
# byte for byte; a delimiter that cannot occur in a cache value is chosen.
set(KOVRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildsettings.h.in
               ${KOVRA_GENERATED_DIR}/kovra/buildsettings.h @ONLY)

# kovra_build_settings_source(<out-var> <name> [<SETTING> <value>]...)
# Writes the settings' definitions for one executable into
# generated/<name>/buildsettings.cpp and stores its path in <out-var>: the
# cache values, except the settings named here (KOVRA_RELAY_ADDRESS, ...).
# An executable that lists this source among its own gets these values; its
# objects come before every library on the link line, so the default
# definitions (kovra_buildsettings, below) are never pulled in beside them.
# An empty value is a setting too ("" for none): the pairs are read from ARGV
# by index, since an unquoted ${ARGN} drops the empty arguments and would pair
# every later setting with the wrong value.
function(kovra_build_settings_source out name)
  math(EXPR last "${ARGC} - 1")
  if(last GREATER_EQUAL 2)
    foreach(i RANGE 2 ${last} 2)
      math(EXPR v "${i} + 1")
      if(v GREATER last)
        message(FATAL_ERROR "kovra_build_settings_source(${name}): ${ARGV${i}} has no value")
      endif()
      set(${ARGV${i}} "${ARGV${v}}")
    endforeach()
  endif()
  set(path ${KOVRA_GENERATED_DIR}/${name}/buildsettings.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/buildsettings.cpp.in ${path} @ONLY)
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# The version resource wants numbers; a malformed version (which the program
# itself refuses at run time) is written as 0.0.0.0 there.
set(KOVRA_VERSION_NUMBERS 0,0,0,0)
if(KOVRA_BUILD_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  if(CMAKE_MATCH_1 LESS 65536 AND CMAKE_MATCH_2 LESS 65536 AND CMAKE_MATCH_3 LESS 65536
     AND CMAKE_MATCH_4 LESS 65536)
    set(KOVRA_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
  endif()
endif()
