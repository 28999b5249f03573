// libFuzzer target: check_text
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_text)
