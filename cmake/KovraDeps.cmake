# Third-party dependencies, all from Debian packages.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# libgcrypt: shared natively, static (with libgpg-error) for Windows so that
# the executable needs no DLL beyond Windows' own.
if(WIN32)
  find_library(GCRYPT_STATIC NAMES libgcrypt.a REQUIRED)
  find_library(GPGERROR_STATIC NAMES libgpg-error.a REQUIRED)
  add_library(kovra_gcrypt INTERFACE)
  target_link_libraries(kovra_gcrypt INTERFACE ${GCRYPT_STATIC} ${GPGERROR_STATIC} ws2_32)
else()
  find_library(GCRYPT_LIB NAMES gcrypt REQUIRED)
  find_library(GPGERROR_LIB NAMES gpg-error REQUIRED)
  add_library(kovra_gcrypt INTERFACE)
  target_link_libraries(kovra_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB})
endif()

# nlohmann/json: header-only. The cross build reads the same headers through
# a folder that holds only them (all of /usr/include would shadow MinGW's C library).
find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH REQUIRED)
set(KOVRA_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty/include)
file(MAKE_DIRECTORY ${KOVRA_THIRDPARTY_INCLUDE})
file(CREATE_LINK ${NLOHMANN_JSON_INCLUDE}/nlohmann ${KOVRA_THIRDPARTY_INCLUDE}/nlohmann SYMBOLIC)
add_library(kovra_nlohmann INTERFACE)
target_include_directories(kovra_nlohmann SYSTEM INTERFACE ${KOVRA_THIRDPARTY_INCLUDE})

if(NOT WIN32)
  find_package(CURL)
endif()

if(KOVRA_TESTS)
  if(WIN32)
    # GoogleTest is cross-built from Debian's sources.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # googletest's own CMake defines the GTest:: aliases.
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()
