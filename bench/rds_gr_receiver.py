#!/usr/bin/python3
"""gr-rds's decoder on a cf32 recording of an FM broadcast, as the yardstick
for tidelark's RDS receiver.

gr-rds ships the block decoder (bits to groups) and the parser (groups to PS
and radiotext) but no demodulator, so the bits come from a chain of stock
GNU Radio blocks: quadrature demodulation, the 57 kHz subcarrier shifted down
and decimated to 25 kHz, resampled to 19 kHz (8 samples per chip), filtered
with root-raised-cosine taps matched to the chips, an AGC (the loops' gains
assume unit amplitude), symbol synchronisation (Gardner) at the chip rate, a
Costas loop for the carrier, then a small block
of this script that pairs the chips of each biphase symbol (choosing the
pairing whose halves differ most), GNU Radio's differential decoder, gr-rds's
decoder and parser.

    rds_gr_receiver.py FILE [--rate HZ]     prints {"ps": ..., "radiotext": ...}
"""
import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from rds_recording import quiet_stdout  # noqa: E402

CHIP_RATE = 2375.0
LOW_RATE = 19000


def manchester_block():
    from gnuradio import gr

    class ManchesterDecoder(gr.basic_block):
        """Chips (real, two per bit) in, symbol decisions (0/1) out.

        A biphase symbol is a chip and its negative; of the two ways to pair
        the chips, the right one has halves that differ most, averaged over the
        last few hundred chips."""

        def __init__(self):
            gr.basic_block.__init__(self, name="manchester_decoder", in_sig=[np.float32], out_sig=[np.uint8])
            self.metric = [0.0, 0.0]
            self.previous = 0.0
            self.parity = 0  # parity of the next chip's index

        def general_work(self, input_items, output_items):
            chips = input_items[0]
            out = output_items[0]
            produced = 0
            consumed = 0
            keep = 0.995
            for c in chips:
                if produced >= len(out):
                    break
                consumed += 1
                difference = self.previous - c
                pairing = self.parity  # the pair (previous, c) under this pairing
                self.metric[pairing] = keep * self.metric[pairing] + (1 - keep) * abs(difference)
                best = 0 if self.metric[0] >= self.metric[1] else 1
                if pairing == best:
                    out[produced] = 1 if difference > 0 else 0
                    produced += 1
                self.previous = c
                self.parity ^= 1
            self.consume(0, consumed)
            return produced

    return ManchesterDecoder()


def decode(path, rate=250000, seconds=None):
    from gnuradio import analog, blocks, digital, filter, gr
    from gnuradio.filter import firdes
    import rds

    tb = gr.top_block()
    source = blocks.file_source(gr.sizeof_gr_complex, path, False)
    last = source
    if seconds is not None:
        head = blocks.head(gr.sizeof_gr_complex, int(seconds * rate))
        tb.connect(source, head)
        last = head
    fm = analog.quadrature_demod_cf(rate / (2 * math.pi * 75000.0))
    decimation = 10
    mid_rate = rate / decimation
    shift = filter.freq_xlating_fir_filter_fcf(
        decimation, firdes.low_pass(1.0, rate, 3000, 4000), 57000, rate)
    resample = filter.rational_resampler_ccc(LOW_RATE // 1000, int(mid_rate) // 1000)
    matched = filter.fir_filter_ccf(1, firdes.root_raised_cosine(1.0, LOW_RATE, CHIP_RATE, 1.0, 8 * 16 + 1))
    agc = analog.agc_cc(1e-3, 1.0, 1.0)
    sync = digital.symbol_sync_cc(digital.TED_GARDNER, LOW_RATE / CHIP_RATE, 0.01, 1.0, 1.0, 1.5, 1,
                                  digital.constellation_bpsk().base())
    costas = digital.costas_loop_cc(0.005, 2)
    real = blocks.complex_to_real(1)
    manchester = manchester_block()
    diff = digital.diff_decoder_bb(2)
    decoder = rds.decoder(False, False)
    parser = rds.parser(False, False, 0)
    store = blocks.message_debug()
    tb.connect(last, fm, shift, resample, matched, agc, sync, costas, real, manchester, diff, decoder)
    tb.msg_connect(decoder, "out", parser, "in")
    tb.msg_connect(parser, "out", store, "store")
    with quiet_stdout():
        tb.run()

    import pmt
    ps = ""
    radiotext = ""
    for i in range(store.num_messages()):
        message = store.get_message(i)
        kind = pmt.to_long(pmt.tuple_ref(message, 0))
        text = pmt.symbol_to_string(pmt.tuple_ref(message, 1))
        if kind == 1:
            ps = text
        elif kind == 4:
            radiotext = text
    return {"ps": ps, "radiotext": radiotext.rstrip()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--rate", type=float, default=250000)
    args = parser.parse_args()
    print(json.dumps(decode(args.file, args.rate)))


if __name__ == "__main__":
    main()
