/*
 * Starts the program by handing the command line to morrowen::run().
 */
#include "platform/lib.h"

int main(int argc, char** argv) { morrowen::run(argc, argv); }
