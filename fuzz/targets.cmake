# The fuzz targets. Each is fuzz/NAME.cpp, which defines
# LLVMFuzzerTestOneInput, with its seeds, and every input that once made it
# fail, in fuzz/corpus/NAME/. Included by fuzz/CMakeLists.txt (libFuzzer
# executables, fuzz preset) and by tests/fuzz/CMakeLists.txt (each corpus
# replayed as a unit test in the native tree); each defines
# kovra_fuzz(NAME name SOURCES ... DEPS ...) before including this file, so a
# target added here is both fuzzed and replayed. Nothing here is conditional:
# a target whose source or package is gone is a configure error, not a target
# that quietly stops being fuzzed and replayed.
set(KOVRA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

kovra_fuzz(NAME json_fuzz SOURCES ${KOVRA_FUZZ_DIR}/json_fuzz.cpp DEPS kovra_base)
kovra_fuzz(NAME descriptor_fuzz SOURCES ${KOVRA_FUZZ_DIR}/descriptor_fuzz.cpp DEPS kovra_selfupdate)
foreach(target ssh_packet_fuzz ssh_kexinit_fuzz ssh_userauth_fuzz ssh_authorized_keys_fuzz ssh_requests_fuzz
               ssh_connection_fuzz)
  kovra_fuzz(NAME ${target} SOURCES ${KOVRA_FUZZ_DIR}/${target}.cpp DEPS kovra_ssh)
endforeach()
kovra_fuzz(NAME sftp_packet_fuzz SOURCES ${KOVRA_FUZZ_DIR}/sftp_packet_fuzz.cpp DEPS kovra_sftp)
kovra_fuzz(NAME invite_fuzz SOURCES ${KOVRA_FUZZ_DIR}/invite_fuzz.cpp DEPS kovra_session)
kovra_fuzz(NAME exchange_path_fuzz SOURCES ${KOVRA_FUZZ_DIR}/exchange_path_fuzz.cpp DEPS kovra_exchange)
kovra_fuzz(NAME pe_fuzz SOURCES ${KOVRA_FUZZ_DIR}/pe_fuzz.cpp DEPS kovra_selfupdate)
kovra_fuzz(NAME ws_frame_fuzz SOURCES ${KOVRA_FUZZ_DIR}/ws_frame_fuzz.cpp DEPS kovra_chromediag_ws)
kovra_fuzz(NAME cdp_message_fuzz SOURCES ${KOVRA_FUZZ_DIR}/cdp_message_fuzz.cpp DEPS kovra_chromediag_cdp)
kovra_fuzz(NAME chrome_target_fuzz SOURCES ${KOVRA_FUZZ_DIR}/chrome_target_fuzz.cpp DEPS kovra_session kovra_chromediag)
kovra_fuzz(NAME url_fuzz SOURCES ${KOVRA_FUZZ_DIR}/url_fuzz.cpp DEPS kovra_selfupdate)
kovra_fuzz(NAME relay_request_fuzz SOURCES ${KOVRA_FUZZ_DIR}/relay_request_fuzz.cpp DEPS kovra_relayserver kovra_remote)
kovra_fuzz(NAME ssh_forward_fuzz SOURCES ${KOVRA_FUZZ_DIR}/ssh_forward_fuzz.cpp DEPS kovra_relay kovra_ssh)
kovra_fuzz(NAME ssh_client_kex_fuzz SOURCES ${KOVRA_FUZZ_DIR}/ssh_client_kex_fuzz.cpp DEPS kovra_ssh)
kovra_fuzz(NAME ws_handshake_fuzz SOURCES ${KOVRA_FUZZ_DIR}/ws_handshake_fuzz.cpp DEPS kovra_chromediag_ws)
kovra_fuzz(NAME devtools_decode_fuzz SOURCES ${KOVRA_FUZZ_DIR}/devtools_decode_fuzz.cpp DEPS kovra_chromediag)
kovra_fuzz(NAME procfs_fuzz SOURCES ${KOVRA_FUZZ_DIR}/procfs_fuzz.cpp DEPS kovra_platform kovra_chromediag)
kovra_fuzz(NAME sftp_reply_fuzz SOURCES ${KOVRA_FUZZ_DIR}/sftp_reply_fuzz.cpp DEPS kovra_sftp)
kovra_fuzz(NAME update_settings_fuzz SOURCES ${KOVRA_FUZZ_DIR}/update_settings_fuzz.cpp DEPS kovra_selfupdate kovra_remote)
kovra_fuzz(NAME consent_console_fuzz SOURCES ${KOVRA_FUZZ_DIR}/consent_console_fuzz.cpp DEPS kovra_consentconsole kovra_session)
