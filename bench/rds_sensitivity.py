#!/usr/bin/python3
"""RDS sensitivity: the lowest carrier-to-noise ratio (in 200 kHz) at which the
PS is complete within 5 s, for tidelark's RDS receiver and for gr-rds's decoder
on the same recordings.

Each trial is a 5 s recording made by GNU Radio with gr-rds's encoder
(tests/e2e/rds_recording.py), starting at a random point of the encoder's
2.3 s cycle of groups, with its own noise. tidelark's receiver
(build/bench/rds_decode_file) counts when the PS is complete by its own rule,
every character received twice; gr-rds's when its parser shows the whole PS
(it shows characters after one reception). Both must give the PS that was sent.

    rds_sensitivity.py [--build DIR] [--trials N] [--high DB] [--low DB] [--step DB] [--chain]

--chain decodes through the program's WBFM demodulator (channel filter, pilot
PLL) instead of the RDS receiver on a bare discriminator.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import rds_recording  # noqa: E402
import rds_gr_receiver  # noqa: E402

SECONDS = 5.0
CYCLE_SECONDS = 26 * 104 / 1187.5  # gr-rds's encoder repeats its groups every 26


def ours(decoder, path, chain=False):
    command = [decoder, *(["--chain"] if chain else []), path, str(rds_recording.RATE)]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--trials", type=int, default=8)
    parser.add_argument("--high", type=float, default=20.0)
    parser.add_argument("--low", type=float, default=4.0)
    parser.add_argument("--step", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--chain", action="store_true", help="decode through the WBFM demodulator")
    args = parser.parse_args()
    decoder = os.path.join(args.build, "bench", "rds_decode_file")
    if not os.access(decoder, os.X_OK):
        sys.exit(f"no decoder at {decoder} (build the rds_decode_file target first)")

    chooser = random.Random(args.seed)
    rows = []
    print(f"{'C/N dB':>7} {'tidelark':>9} {'gr-rds':>7} {'tidelark PS at (median s)':>26}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "trial.cf32")
        cnr = args.high
        while cnr >= args.low - 1e-9:
            our_ok = 0
            gr_ok = 0
            times = []
            for trial in range(args.trials):
                skip = chooser.uniform(0.0, CYCLE_SECONDS)
                seed = chooser.randrange(1, 1 << 30)
                rds_recording.make_recording(path, cnr, SECONDS, skip, seed)
                mine = ours(decoder, path, args.chain)
                theirs = rds_gr_receiver.decode(path, rds_recording.RATE)
                if mine["ps"] == rds_recording.PS:
                    our_ok += 1
                    times.append(mine["ps_time"])
                if theirs["ps"] == rds_recording.PS:
                    gr_ok += 1
            times.sort()
            median = f"{times[len(times) // 2]:.2f}" if times else "-"
            print(f"{cnr:>7.1f} {our_ok:>6}/{args.trials:<2} {gr_ok:>4}/{args.trials:<2} {median:>26}", flush=True)
            rows.append((cnr, our_ok, gr_ok))
            cnr -= args.step

    def lowest(index):
        """Lowest C/N of the run of levels, from the top, at which every trial succeeded."""
        best = None
        for row in rows:
            if row[index] != args.trials:
                break
            best = row[0]
        return best

    def fmt(value):
        return "none" if value is None else f"{value:.1f} dB"

    print(f"lowest C/N (200 kHz) with the PS complete within {SECONDS:.0f} s in all {args.trials} trials: "
          f"tidelark {fmt(lowest(1))}, gr-rds {fmt(lowest(2))}")


if __name__ == "__main__":
    main()
