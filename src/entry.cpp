/*
 * Passes the command line to run_main, whose result becomes the exit status.
 */
#include "main.hpp"

int main(int argc, char** argv) { return tidelark::run_main(argc, argv); }
