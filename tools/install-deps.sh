#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need (Debian).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# dbus-x11: where no session bus runs (under Xvfb, for one), GTK starts one
# rather than warn that dbus-launch is missing.
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config binutils python3 \
  libgtest-dev libgmock-dev libbenchmark-dev librapidxml-dev \
  libspdlog-dev libssl-dev \
  libudev-dev umockdev libumockdev-dev \
  libgtkmm-4.0-dev xvfb xauth fonts-dejavu-core dbus-x11 \
  clang libclang-rt-14-dev lld clang-format-14 >/dev/null
