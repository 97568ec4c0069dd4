/*
 * Hands the arguments to run_main and returns its exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) {
    return orvane::app::run_main(argc, argv);
}
