/*
 * Hands the process arguments to TolvanASR::main and returns its exit code.
 */
#include "tolvan_asr.h"

int main(int argc, char** argv) { return TolvanASR::main(argc, argv); }
