// The main of a test program built from several test sources (tests/CMakeLists.txt
// compiles them as one unit, each source in its own namespace). "--source=test_X" runs only
// the tests written in test_X.cpp, so that each source stays one ctest entry; without it the
// program runs every test it holds. GoogleTest's own filter and sharding apply on top.
#pragma once
#include <cstddef>

namespace vqtest {

// The program's test sources by name ("test_X"), and the main of a source that has its own
// (the tests on the emulated USB bus), or null for a plain GoogleTest run. Every test must
// come from one of the sources and no test name may appear in two of them; otherwise the
// program fails before running anything.
int RunTestSources(int argc, char** argv, const char* const* sources, std::size_t count,
                   int (*sourceMain)(int, char**));

} // namespace vqtest
