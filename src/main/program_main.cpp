/*
 * Hands the process arguments to run_program and returns its result as exit status.
 */
#include <cstdio>
#include <cstring>

#include "main/entry.h"

int main(int argc, char** argv) { return qm::run_program(argc, argv); }
