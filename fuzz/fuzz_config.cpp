// libFuzzer target: check_config
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_config)
