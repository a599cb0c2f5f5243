// quorveler-node: the node, the wallet and the operators' tools in one
// program. All of it lives in the main module; see main/program.h.
#include "main/program.h"

int main(int argc, char** argv) { return qvl::cli::program_main(argc, argv); }
