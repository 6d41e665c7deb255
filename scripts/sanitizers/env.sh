# Sanitizer options for every test run in a sanitized tree; sourced by
# scripts/test and scripts/test-sanitizers.
#
# Every report ends the process with a failure, so a finding fails its test
# even when the test itself passed. Child processes (our executables under
# test) inherit the same options. Suppressions live beside this file, one per
# sanitizer; each entry names proven noise of a library we do not build.
kovra_supp="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kovra_common="halt_on_error=1:print_suppressions=0:symbolize=1"
export ASAN_OPTIONS="$kovra_common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:suppressions=$kovra_supp/asan.supp"
export LSAN_OPTIONS="print_suppressions=0:suppressions=$kovra_supp/lsan.supp"
export UBSAN_OPTIONS="$kovra_common:print_stacktrace=1:suppressions=$kovra_supp/ubsan.supp"
export TSAN_OPTIONS="$kovra_common:second_deadlock_stack=1:suppressions=$kovra_supp/tsan.supp"
unset kovra_supp kovra_common
