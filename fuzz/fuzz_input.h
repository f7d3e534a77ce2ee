// The fuzz targets' input reader. clang finds it among its own headers; the test trees,
// built with another compiler, name the file that clang installs (SPI_FUZZED_DATA_PROVIDER).
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#if defined(SPI_FUZZED_DATA_PROVIDER)
#include SPI_FUZZED_DATA_PROVIDER
#else
#include <fuzzer/FuzzedDataProvider.h>
#endif

#endif
