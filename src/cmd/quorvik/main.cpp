/*
 * Registers the build's version strings, with fallbacks for undefined ones, before the command
 * line runs and supplies the exit code.
 */
#include "cli/root.h"

#ifndef QUORVIK_VERSION
#define QUORVIK_VERSION "dev"
#endif
#ifndef QUORVIK_COMMIT
#define QUORVIK_COMMIT "unknown"
#endif
#ifndef QUORVIK_BUILD_DATE
#define QUORVIK_BUILD_DATE "unknown"
#endif

int main(int argc, char** argv) {
  quorvik::cli::SetVersion(QUORVIK_VERSION, QUORVIK_COMMIT, QUORVIK_BUILD_DATE);
  return quorvik::cli::Execute(argc, argv);
}
