#include "blocks/cli.h"

int main(int argc, char** argv) { return tb_main(argc, argv); }
