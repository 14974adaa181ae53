// FreeString: releases the strings that the platform hands out, which come from malloc.
#include <cstdlib>

#include "tarnix/platform.h"

void FreeString(const char* s) { std::free(const_cast<char*>(s)); }
