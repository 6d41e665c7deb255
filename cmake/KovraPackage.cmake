# Helpers that give every package and test the same shape.

# A local shadowing another local: g++ spells it -Wshadow=local, clang (the
# fuzz preset) -Wshadow-uncaptured-local.
set(KOVRA_SHADOW_FLAG -Wshadow=local)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KOVRA_SHADOW_FLAG -Wshadow-uncaptured-local)
endif()
set(KOVRA_WARNING_FLAGS -Wall -Wextra -Wpedantic ${KOVRA_SHADOW_FLAG} -Wnon-virtual-dtor
    -Wcast-qual -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports overlapping copies and uninitialised reads inside
  # libstdc++'s own string code once it inlines deeply (GCC bugs 105329,
  # 105651): noise about the library, not about our code. -Wrestrict is
  # silenced; -Wmaybe-uninitialized stays visible but does not fail the build
  # (ASan, UBSan and the unoptimised native tree watch for the real thing).
  list(APPEND KOVRA_WARNING_FLAGS -Wno-restrict -Wno-error=maybe-uninitialized)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a unity batch every source is an included file, and g++ then reports
  # each type that uses an anonymous-namespace type as if it sat in a header.
  list(APPEND KOVRA_WARNING_FLAGS -Wno-subobject-linkage)
endif()
if(KOVRA_WERROR)
  list(APPEND KOVRA_WARNING_FLAGS -Werror)
endif()

add_library(kovra_options INTERFACE)
target_compile_options(kovra_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_WARNING_FLAGS}>)
target_include_directories(kovra_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${KOVRA_GENERATED_DIR})
target_link_libraries(kovra_options INTERFACE Threads::Threads)
if(WIN32)
  # Unicode Win32 API, no min/max macros, Windows 10 as the floor.
  target_compile_definitions(kovra_options INTERFACE UNICODE _UNICODE NOMINMAX
                             WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # No DLL beyond Windows' own: libstdc++, libgcc and winpthreads linked in.
  target_link_options(kovra_options INTERFACE -static -static-libgcc -static-libstdc++)
  # The shipped executable carries no debug sections (the static runtime
  # libraries bring theirs along otherwise).
  target_link_options(kovra_options INTERFACE $<$<CONFIG:Release>:-s>)
endif()

# kovra_package(NAME name SOURCES ... [DEPS ...])
# One static library kovra_<name>; DEPS are other kovra_* targets or system libs.
function(kovra_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT P_NAME OR NOT P_SOURCES)
    # An empty list (a glob that matched nothing, a variable misspelt) would
    # otherwise make an empty library and a tree that links without the code.
    message(FATAL_ERROR "kovra_package(${P_NAME}): no sources")
  endif()
  add_library(kovra_${P_NAME} STATIC ${P_SOURCES})
  target_link_libraries(kovra_${P_NAME} PUBLIC kovra_options ${P_DEPS})
endfunction()

# kovra_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [NO_MAIN]
#            [UNPRIVILEGED] [RESOURCE_LOCK name] [NO_WINE_TEST])
# A GoogleTest executable in bin/, linked with tests/support. Natively each test case becomes a CTest
# test; in the Windows tree the executable is one CTest test run under Wine
# (CTest's cross-compiling emulator), labelled "wine".
# UNPRIVILEGED (native only): every run of the executable, the listing of its
# cases included, goes through tests/run-unprivileged, which drops to the
# unprivileged test user when CTest runs as root and gives the program a
# fresh HOME and TMPDIR either way; labelled "interop" unless LABELS says
# otherwise (one label: the discovery takes no list). For programs that
# start peers refusing to run as root with their sandbox (Chromium).
# NO_WINE_TEST (Windows tree): the executable is built but not registered;
# the caller registers it inside the fixture it needs (a program run bare
# without its fixture would only fail).
function(kovra_test)
  cmake_parse_arguments(T "NO_MAIN;UNPRIVILEGED;NO_WINE_TEST" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KOVRA_TESTS)
    return()
  endif()
  if(NOT T_LABELS AND T_UNPRIVILEGED)
    set(T_LABELS interop)
  elseif(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Shared test fixtures are included as "tests/<package>/<file>.h".
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  # In the Release tree (Windows) the libraries under test keep -O2, as
  # shipped; the tests' own code compiles at -Og, which halves its compile
  # time (27 s of CPU at -O2, 14 s at -Og for the ssh suite's batch).
  target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:Release>:-Og>)
  if(T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE kovra_options ${T_DEPS} kovra_testsupport GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${T_NAME} PRIVATE kovra_options ${T_DEPS} kovra_testsupport GTest::gtest GTest::gmock
                          GTest::gtest_main)
  endif()
  if(WIN32)
    if(T_NO_WINE_TEST)
      return()
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    list(APPEND T_LABELS wine)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_RESOURCE_LOCK)
      set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
  else()
    if(T_UNPRIVILEGED)
      # The discovery reads the emulator when it is registered, so it is set first.
      set_target_properties(${T_NAME} PROPERTIES
        CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/run-unprivileged)
    endif()
    set(T_PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_RESOURCE_LOCK)
      list(APPEND T_PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()
