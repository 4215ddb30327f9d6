// qel: checks plans for linear discrete-time control problems given as files; see qel/cli/command.h.
#include <iostream>

#include "qel/cli/command.h"

int main(int argc, char** argv) { return qel::cli::run(argc, argv, std::cout, std::cerr); }
