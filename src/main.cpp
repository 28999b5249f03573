#include "main.hpp"

namespace tidelark {

int run_main(int, char**) { return 0; }

}  // namespace tidelark
