// libFuzzer target: check_config_record
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_config_record)
