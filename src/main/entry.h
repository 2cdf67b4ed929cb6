// The program's entry: picks the role from the program name and arguments.
#pragma once

namespace qm {

// Runs the program and gives its exit status.
int run_program(int argc, char** argv);

}  // namespace qm
