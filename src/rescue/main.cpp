/*
 * Passes the arguments to tr_main, whose result becomes the exit status.
 */
#include "rescue/run.h"

int main(int argc, char** argv) { return tr_main(argc, argv); }
