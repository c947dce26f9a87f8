/*
 * Includes two headers from different directories and exits with status 0.
 */
#include "high/high.h"
#include "low/low.h"

int main() { return 0; }
