/*
 * Starts the program by passing the command line on to main_entry.
 */
#include "main/registry.hpp"

int main(int argc, char** argv) { return zelvorn::main_entry(argc, argv); }
