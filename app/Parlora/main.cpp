/*
 * Hands the command line to runParlora and returns its result as the exit code.
 */
#include "AppMain.h"

int main(int argc, char** argv)
{
    return runParlora(argc, argv);
}
