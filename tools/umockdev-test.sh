#!/bin/sh
# Runs a test program inside umockdev's mocked sysfs, udev and /dev: the
# preloaded library redirects them to the testbed the program creates.
# AddressSanitizer must not insist on coming first among the loaded libraries,
# as the preloaded one does; ThreadSanitizer does not see how the
# uninstrumented umockdev and GLib order their threads (umockdev.tsan.supp).
here=$(cd "$(dirname "$0")" && pwd)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/umockdev.tsan.supp"
export ASAN_OPTIONS TSAN_OPTIONS
exec umockdev-wrapper "$@"
