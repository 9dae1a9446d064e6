/*
 * Hands the command line to RunGravlinder, whose result becomes the exit code.
 */
#include "driver/run_sequence.h"

int main(int argc, char** argv) { return grav::RunGravlinder(argc, argv); }
