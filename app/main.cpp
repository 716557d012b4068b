/*
 * Entry point: passes the command line unchanged to shell::run_application.
 */
#include "shell/run.h"

// Reaching main's end returns 0 whenever run_application returns.
int main(int argc, char** argv) { shell::run_application(argc, argv); }
