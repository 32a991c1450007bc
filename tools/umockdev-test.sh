#!/bin/sh
# Runs a test program inside umockdev's mocked sysfs, udev and /dev: the
# preloaded library redirects them to the testbed the program creates.
# AddressSanitizer must not insist on coming first among the loaded libraries,
# as the preloaded one does.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
