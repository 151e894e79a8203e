/*
 * Hands the arguments and environment to launcher::main, whose result becomes the exit status.
 */
#include "launcher/launch.h"

int main(int argc, char** argv, char** envp) { return launcher::main(argc, argv, envp); }
