# service_soak runs the remote support service through many approval cycles
# against kovra-relay (the real binary), our SSH client and OpenSSH as the
# operator, the native shell and the installed browser, then many self-check
# processes, and prints what a leak would show before and after. The
# benchmark tree builds it for scripts/soak (the long form), the test tree
# for its short form (tests/soak); both include this one definition.
if(TARGET service_soak)
  return()
endif()
add_executable(service_soak ${CMAKE_SOURCE_DIR}/bench/service_soak.cpp ${CMAKE_SOURCE_DIR}/tests/interop/ssh_peer.cpp
               ${CMAKE_SOURCE_DIR}/tests/chromediag/sites.cpp)
target_include_directories(service_soak PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(service_soak PRIVATE kovra_options kovra_remote kovra_preview kovra_terminal kovra_ptyproc
                      kovra_relay kovra_chromediag kovra_sftp kovra_session kovra_ssh kovra_net kovra_testsupport)
target_compile_definitions(service_soak PRIVATE KOVRA_RELAY_TOOL="$<TARGET_FILE:kovra-relay>"
                           KOVRA_SITES_SCRIPT="${CMAKE_SOURCE_DIR}/tests/chromediag/sites.py")
add_dependencies(service_soak kovra-relay kovra-zuzi)
