// libFuzzer target: check_device_args
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_device_args)
