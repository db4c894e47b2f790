#include "SourceMain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vqtest {

namespace {

// "test_X" from the path GoogleTest keeps for a test ("/.../tests/unit/test_X.cpp").
std::string SourceName(const char* file) {
    std::string name = file ? file : "";
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

std::string FullName(const testing::TestInfo& info) { return std::string(info.test_suite_name()) + "." + info.name(); }

} // namespace

int RunTestSources(int argc, char** argv, const char* const* sources, std::size_t count,
                   int (*sourceMain)(int, char**)) {
    // "--source=test_X" is this program's own option: taken out before GoogleTest sees the
    // arguments (a death test's child then runs its one test by GoogleTest's filter).
    static const char kOption[] = "--source=";
    std::string source;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0) source = argv[i] + sizeof kOption - 1;
        else argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    testing::InitGoogleTest(&argc, argv);

    std::vector<std::string> names(sources, sources + count);
    bool known = source.empty();
    for (const std::string& name : names) known = known || name == source;
    if (!known) {
        std::fprintf(stderr, "no test source %s in this program\n", source.c_str());
        return 1;
    }
    // Each test's source; a test from elsewhere or a name in two sources would make the
    // selection by source wrong, so both stop the program.
    std::map<std::string, std::string> sourceOf;
    // The selection, as short as GoogleTest's note of it allows: "Suite.*" for a suite
    // whose tests all come from the chosen source, the tests' own names otherwise.
    std::string chosen, others;
    const auto add = [](std::string& list, const std::string& pattern) {
        list += list.empty() ? "" : ":";
        list += pattern;
    };
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        std::vector<std::string> mine, theirs;
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            const std::string name = FullName(info);
            const std::string from = SourceName(info.file());
            bool listed = false;
            for (const std::string& n : names) listed = listed || n == from;
            if (!listed) {
                std::fprintf(stderr, "test %s comes from %s, which is not one of this program's sources\n",
                             name.c_str(), info.file());
                return 1;
            }
            auto [it, added] = sourceOf.emplace(name, from);
            if (!added) {
                std::fprintf(stderr, "test %s is in both %s and %s\n", name.c_str(), it->second.c_str(), from.c_str());
                return 1;
            }
            (source.empty() || from == source ? mine : theirs).push_back(name);
        }
        const std::string whole = std::string(suite.name()) + ".*";
        if (theirs.empty()) {
            if (!mine.empty()) add(chosen, whole);
        } else if (mine.empty()) {
            add(others, whole);
        } else {
            for (const std::string& name : mine) add(chosen, name);
            for (const std::string& name : theirs) add(others, name);
        }
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "no tests in %s\n", source.c_str());
        return 1;
    }
    if (!others.empty()) {
        // Without a filter of its own the run takes the chosen tests; with one, the tests of
        // the other sources join its negative part.
        std::string pattern = GTEST_FLAG_GET(filter);
        if (pattern == "*") pattern = chosen;
        else pattern += (pattern.find('-') == std::string::npos ? "-" : ":") + others;
        GTEST_FLAG_SET(filter, pattern);
    }
    return sourceMain ? sourceMain(argc, argv) : RUN_ALL_TESTS();
}

} // namespace vqtest
