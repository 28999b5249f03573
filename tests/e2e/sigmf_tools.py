"""Reads a SigMF recording the way another program would: the metadata checked against the
core namespace's JSON Schema and the rules a schema cannot say, the data as complex samples
of its datatype (cf32_le, ci16_le or ci8)."""

import json
from pathlib import Path

import jsonschema
import numpy as np

SCHEMA = json.loads((Path(__file__).resolve().parent / "sigmf_core_schema.json").read_text())

# The numpy type of one of I and Q, by datatype; a sample is two of them.
COMPONENT_DTYPES = {"cf32_le": "<f4", "ci16_le": "<i2", "ci8": "i1"}


def read_checked(data_path):
    """(metadata, samples) of the recording whose data file is `data_path`; fails with the
    reason when the metadata is not a valid SigMF 1.0.0 description of that data. The samples
    are complex, with the integers of an integer datatype as they are stored."""
    data_path = Path(data_path)
    meta = json.loads(Path(str(data_path) + ".sigmf-meta").read_text())
    jsonschema.Draft202012Validator(SCHEMA).validate(meta)
    datatype = meta["global"]["core:datatype"]
    assert datatype in COMPONENT_DTYPES, f"{data_path.name}: unexpected datatype {datatype}"
    component = np.dtype(COMPONENT_DTYPES[datatype])
    size = data_path.stat().st_size
    assert size % (2 * component.itemsize) == 0, \
        f"{data_path.name}: {size} bytes is not a whole number of {datatype} samples"
    raw = np.fromfile(data_path, dtype=component)
    samples = raw.astype("<f4", copy=False).view("<c8")  # I, Q pairs as complex64
    starts = [capture["core:sample_start"] for capture in meta["captures"]]
    assert starts and starts[0] == 0, f"{data_path.name}: the first capture must start at sample 0: {starts}"
    assert starts == sorted(set(starts)), f"{data_path.name}: capture starts not in strict order: {starts}"
    assert starts[-1] < len(samples), f"{data_path.name}: a capture starts past the data ({starts}, {len(samples)})"
    return meta, samples


def captures(meta):
    """[(sample_start, frequency)] of a metadata document."""
    return [(c["core:sample_start"], c["core:frequency"]) for c in meta["captures"]]
