#include "mid/mid.h"

#include "side/side.h"
