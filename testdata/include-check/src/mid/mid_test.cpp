#include <gtest/gtest.h>

#include "mid/mid.h"
#include "side/side.h"
#include "testutil/testutil.h"
