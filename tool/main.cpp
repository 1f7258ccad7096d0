/*
 * Passes the command line to RunQuarnGnss, whose result becomes the exit code.
 */
#include "quarngnss.h"

int main(int argc, char** argv) {
    return RunQuarnGnss(argc, argv);
}
