/*
 * Hands the command line to wrenlink_main and returns its result.
 */
#include "daemon.h"

int main(int argc, char **argv) { return wrenlink_main(argc, argv); }
