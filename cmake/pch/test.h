// The precompiled header of test executables: the common one and the test framework.
#pragma once
#include "common.h"
#ifdef __cplusplus
#include <gtest/gtest.h>
#endif
