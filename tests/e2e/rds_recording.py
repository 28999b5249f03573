#!/usr/bin/python3
"""An FM broadcast recording with RDS made by GNU Radio and its gr-rds encoder.

The RDS groups come from gr-rds's encoder block, an implementation that owes
nothing to tidelark's; the rest of the transmitter is stock GNU Radio blocks:
differential coding, the biphase symbol shaped by root-raised-cosine taps of
roll-off 1 at the chip rate (2375 Hz), the 57 kHz subcarrier locked to the
19 kHz pilot, a stereo programme of two tones, FM at 75 kHz deviation, and
complex Gaussian noise for a given carrier-to-noise ratio in 200 kHz.

Written as interleaved float32 I/Q (cf32) with a SigMF metadata file beside it,
which tidelark's replay driver reads for the rate and frequency.

    rds_recording.py OUT.cf32 [--cnr DB] [--seconds S] [--skip S] [--seed N]
"""
import argparse
import contextlib
import json
import math
import os
import sys

RATE = 250000          # Hz: a WBFM channel with room for its 200 kHz
BITS_PER_S = 1187.5
SHAPING_RATE = 19000   # 16 samples per bit
PS = "GRC RDS "        # what gr-rds sends, padded to 8
RADIOTEXT = "Made by GNU Radio gr-rds for tidelark"
PI_COUNTRY, PI_AREA, PI_REFERENCE = 13, 2, 0x0AB   # PI D2AB
FREQUENCY = 99.5e6
INJECTION = 0.04       # RDS peak deviation, share of 75 kHz (3 kHz)
PILOT = 0.1
AUDIO = 0.8
DEVIATION = 75000.0
# Peak of the shaped symbol stream for symbols of +-1 at RATE, measured over a
# few seconds of groups; scales the subcarrier to INJECTION.
SHAPED_PEAK = 0.1834


@contextlib.contextmanager
def quiet_stdout():
    """gr-rds's blocks print every group they prepare; keep them off the output."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)


def biphase_taps():
    """Root-raised-cosine chips (roll-off 1, 2375 chips/s) as +chip then -chip
    half a bit later, at 16 samples per bit, scaled to a peak of 1."""
    from gnuradio.filter import firdes
    rrc = list(firdes.root_raised_cosine(1.0, SHAPING_RATE, 2 * BITS_PER_S, 1.0, 8 * 16 + 1))
    half_bit = 8
    taps = [0.0] * (len(rrc) + half_bit)
    for i, v in enumerate(rrc):
        taps[i] += v
        taps[i + half_bit] -= v
    return taps


def noise_amplitude(cnr_db, rate=RATE):
    """RMS of complex noise (total power) for a unit carrier at `cnr_db` in 200 kHz."""
    return math.sqrt(10.0 ** (-cnr_db / 10.0) * rate / 200000.0)


def make_recording(path, cnr_db=None, seconds=5.0, skip=0.0, seed=1, ps=PS, radiotext=RADIOTEXT):
    """Writes `seconds` of the station (after dropping the first `skip` s) to path."""
    from gnuradio import analog, blocks, digital, filter, gr
    import rds

    tb = gr.top_block()
    with quiet_stdout():
        encoder = rds.encoder(0, 10, True, ps, 89.8e6, True, False, PI_COUNTRY, PI_AREA, PI_REFERENCE, radiotext)
    diff = digital.diff_encoder_bb(2)
    to_float = blocks.char_to_float(1, 1)
    bipolar = blocks.add_const_ff(-0.5)
    shaping = filter.interp_fir_filter_fff(16, biphase_taps())
    resample = filter.rational_resampler_fff(RATE // 1000, SHAPING_RATE // 1000)
    subcarrier = analog.sig_source_f(RATE, analog.GR_SIN_WAVE, 57000, 1.0)
    rds_mix = blocks.multiply_ff()
    rds_level = blocks.multiply_const_ff(INJECTION / (0.5 * SHAPED_PEAK))

    pilot = analog.sig_source_f(RATE, analog.GR_SIN_WAVE, 19000, PILOT)
    carrier38 = analog.sig_source_f(RATE, analog.GR_SIN_WAVE, 38000, 1.0)
    left = analog.sig_source_f(RATE, analog.GR_SIN_WAVE, 1000, 1.0)
    right = analog.sig_source_f(RATE, analog.GR_SIN_WAVE, 2500, 1.0)
    total = blocks.add_ff()
    difference = blocks.sub_ff()
    sum_level = blocks.multiply_const_ff(AUDIO * 0.5)
    diff_level = blocks.multiply_const_ff(AUDIO * 0.5)
    dsb = blocks.multiply_ff()
    mpx = blocks.add_ff()

    fm = analog.frequency_modulator_fc(2.0 * math.pi * DEVIATION / RATE)
    skip_samples = int(round(skip * RATE))
    head = blocks.head(gr.sizeof_gr_complex, int(round(seconds * RATE)))
    sink = blocks.file_sink(gr.sizeof_gr_complex, path, False)
    sink.set_unbuffered(False)

    tb.connect(encoder, diff, to_float, bipolar, shaping, resample, (rds_mix, 0))
    tb.connect(subcarrier, (rds_mix, 1))
    tb.connect(rds_mix, rds_level, (mpx, 0))
    tb.connect(left, (total, 0))
    tb.connect(right, (total, 1))
    tb.connect(left, (difference, 0))
    tb.connect(right, (difference, 1))
    tb.connect(total, sum_level, (mpx, 1))
    tb.connect(difference, diff_level, (dsb, 0))
    tb.connect(carrier38, (dsb, 1))
    tb.connect(dsb, (mpx, 2))
    tb.connect(pilot, (mpx, 3))
    last = fm
    tb.connect(mpx, fm)
    if cnr_db is not None:
        noise = analog.noise_source_c(analog.GR_GAUSSIAN, noise_amplitude(cnr_db), seed)
        noisy = blocks.add_cc()
        tb.connect(fm, (noisy, 0))
        tb.connect(noise, (noisy, 1))
        last = noisy
    if skip_samples > 0:
        skipper = blocks.skiphead(gr.sizeof_gr_complex, skip_samples)
        tb.connect(last, skipper)
        last = skipper
    tb.connect(last, head, sink)
    with quiet_stdout():
        tb.run()
    sink.close()

    meta = {
        "global": {"core:datatype": "cf32_le", "core:sample_rate": float(RATE), "core:version": "1.0.0",
                   "core:description": "FM stereo with RDS from gr-rds; PS '%s'" % ps},
        "captures": [{"core:sample_start": 0, "core:frequency": FREQUENCY}],
        "annotations": [],
    }
    with open(path + ".sigmf-meta", "w") as f:
        json.dump(meta, f, indent=2)
    return {"path": path, "rate": RATE, "frequency": FREQUENCY, "ps": ps, "radiotext": radiotext}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--cnr", type=float, default=None, help="carrier-to-noise ratio in 200 kHz, dB (default: no noise)")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--skip", type=float, default=0.0, help="seconds of the programme dropped first")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    info = make_recording(args.out, args.cnr, args.seconds, args.skip, args.seed)
    print(json.dumps(info))


if __name__ == "__main__":
    main()
