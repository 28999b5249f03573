#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing tidelark needs.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh must run as root (it calls apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config g++ git ca-certificates \
  libsoapysdr-dev soapysdr-tools soapysdr-module-rtlsdr soapysdr-module-remote soapyremote-server \
  libfftw3-dev libtomlplusplus-dev libcli11-dev libtermkey-dev libasound2-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  tmux procps python3 python3-numpy python3-pytest \
  python3-pyte python3-jsonschema \
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils \
  dbus avahi-daemon util-linux iproute2 \
  libhamlib-utils direwolf multimon-ng sox \
  clang libclang-rt-14-dev lld
# GNU Radio with gr-rds: the independent RDS transmitter and receiver that the
# RDS tests and the sensitivity measurement use as partners.
apt-get install -y --no-install-recommends gnuradio gr-rds
