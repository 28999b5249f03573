// libFuzzer target: check_key_sequence
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_key_sequence)
