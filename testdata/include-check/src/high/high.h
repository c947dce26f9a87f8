#pragma once

#include <string>

#include "low/low.h"
#include "mid/mid.h"
