// libFuzzer target: check_rig_lines
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_rig_lines)
