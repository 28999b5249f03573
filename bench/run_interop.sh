#!/bin/sh
# Runs the rig control and UDP audio benchmarks of an existing build and prints
# each beside its floor from the same run:
#   - the UDP tap per audio value against sendto() of the same datagrams, and
#     its share of the demodulation of the same block;
#   - the channel strength per bin against a plain sum over the same bins;
#   - the rig control server's answer per line against formatting the frequency.
# Usage: bench/run_interop.sh [build-dir]   (default: build; builds nothing)
set -eu
. "$(dirname "$0")/common.sh"
benchmark_binary "${1:-build}" bench_interop
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_min_time=0.5 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
ns = {b["run_name"]: 1e9 / b["items_per_second"] for b in runs}  # ns per item
label = {b["run_name"]: b.get("label", "") for b in runs}

send = ns["BM_FloorSendto"]
demod = ns["BM_DemodulateBlock"]  # ns per audio value produced
print("UDP tap, per audio value (one datagram per 736 mono values):")
print(f"  {'case':<22}{'ns/value':>10}{'x sendto floor':>16}{'x demodulation':>16}{'s per s of audio':>18}")
for name in ("BM_UdpTap/0/0", "BM_UdpTap/1/0", "BM_UdpTap/1/1"):
    values_per_s = 96000 if name == "BM_UdpTap/1/0" else 48000
    print(f"  {label[name]:<22}{ns[name]:10.2f}{ns[name] / send:16.2f}{ns[name] / demod:16.4f}"
          f"{ns[name] * values_per_s / 1e9:18.6f}")
print(f"  floor: sendto {send:.2f} ns/value; FM demodulation at 2.4 Msps {demod:.1f} ns per audio value")
print("Channel strength, per bin in the channel:")
for size, bw in (("1024", "180000"), ("65536", "2400000")):
    s, f = ns[f"BM_ChannelStrength/{size}/{bw}"], ns[f"BM_FloorSumBins/{size}/{bw}"]
    print(f"  FFT {size:>6}, {int(bw) // 1000:>5} kHz: {s:6.2f} ns/bin, {s / f:6.2f} x the plain sum ({f:.2f} ns/bin)")
floor = ns["BM_FloorFormatFrequency"]
print("Rig control, per line:")
for name in ("BM_RigAnswer/0", "BM_RigAnswer/1"):
    print(f"  {label[name]:<14}{ns[name]:8.0f} ns, {ns[name] / floor:6.2f} x formatting the frequency ({floor:.0f} ns)")
PY
