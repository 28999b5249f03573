#pragma once
// The entry point: start-up, threads and shutdown.

namespace tidelark {

// Runs the whole program and gives the process exit status.
int run_main(int argc, char** argv);

}  // namespace tidelark
