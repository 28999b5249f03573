#!/usr/bin/env bash
# Installs the Debian 12 packages tidelark needs.
#   install-deps.sh          what building and running the program need
#   install-deps.sh --tests  that and everything the tests, benchmarks and packaging use
set -euo pipefail
tests=no
case "${1-}" in
  "") ;;
  --tests) tests=yes ;;
  *) echo "usage: install-deps.sh [--tests]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh must run as root (it calls apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config g++ git ca-certificates \
  libsoapysdr-dev soapysdr-tools soapysdr-module-rtlsdr soapysdr-module-remote \
  libfftw3-dev libtomlplusplus-dev libcli11-dev libtermkey-dev libasound2-dev
[ "$tests" = yes ] || exit 0

# GoogleTest, Google Benchmark; tmux, pyte and the sound server for the end-to-end tests;
# the independent decoders and tools (hamlib, direwolf, multimon-ng, sox) the tests check
# against; clang with libFuzzer for the fuzzers and lld, the faster linker; the manual page,
# completion and Debian package checks (dpkg-shlibdeps in dpkg-dev, file for CPack).
apt-get install -y --no-install-recommends \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  tmux procps python3 python3-numpy python3-pytest \
  python3-pyte python3-jsonschema \
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils \
  dbus avahi-daemon util-linux iproute2 soapyremote-server \
  libhamlib-utils direwolf multimon-ng sox \
  clang libclang-rt-14-dev lld \
  mandoc man-db groff-base bash-completion dpkg-dev file
# GNU Radio with gr-rds: the independent RDS transmitter and receiver that the
# RDS tests and the sensitivity measurement use as partners.
apt-get install -y --no-install-recommends gnuradio gr-rds
