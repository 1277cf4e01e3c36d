// The fuzz targets' assertion: a property that does not hold aborts, which the fuzzer reports
// with the input that broke it.
#pragma once

#include <cstdlib>

inline void check(bool condition) {
    if (!condition) std::abort();
}
