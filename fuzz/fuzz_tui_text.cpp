// libFuzzer target: check_tui_text
#include "target.hpp"

TIDELARK_FUZZ_TARGET(tidelark::fuzz::check_tui_text)
