#!/bin/sh
# tidelark on a SoapyRemote radio over a private loopback network at 3.2 Msps,
# once per remote:format: blocks lost per minute and CPU (tidelark, server).
# Needs root (private namespaces), soapyremote-server, soapysdr-module-remote,
# avahi-daemon, dbus, tmux; a build with the targets tidelark and tidelarkSupport.
#
#   bench/run_remote_load.sh [BUILD_DIR] [SECONDS] [SERVER_MODULE_DIR]
#       defaults: build, 30, BUILD_DIR/devices
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-30}
build=$(cd "$build" && pwd)  # the server runs elsewhere: relative paths would not reach it
modules=${3:-$build/devices}
exec /usr/bin/python3 "$here/remote_load.py" --binary "$build/tidelark" --plugin-dir "$build/devices" \
    --server-modules "$modules" --seconds "$seconds" --formats CS16,CS8
