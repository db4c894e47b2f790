// What a network counter's opening needs from the machine in a host test: the programs it
// runs ("ping", "nslookup"), as scripts in a folder of their own that becomes the whole
// search path, and the scripted counter's management port. Install sets both, Restore puts
// the search path back and forgets the port.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "HostLib.h"

namespace vqtest {

class FakeNetworkPrograms {
public:
    // A program that runs body as a shell script.
    void Fake(const std::string& name, const std::string& body) {
        const std::string path = WriteFile(FBin, name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // The scripted counter answers a CONNECT whenever this machine lets it run.
    void Install(uint16_t managementPort) {
        const char* p = std::getenv("PATH");
        FSavedPath = p ? p : "";
        ::setenv("PATH", FBin.Str().c_str(), 1);
        ::setenv("VQ_NETWORK_MANAGEMENT_PORT", std::to_string(managementPort).c_str(), 1);
        ::setenv("VQ_TEST_CONNECT_ANSWER_MS", "30000", 1);
    }
    void Restore() {
        ::setenv("PATH", FSavedPath.c_str(), 1);
        ::unsetenv("VQ_NETWORK_MANAGEMENT_PORT");
        ::unsetenv("VQ_TEST_CONNECT_ANSWER_MS");
    }

private:
    TempDir FBin;
    std::string FSavedPath;
};

} // namespace vqtest
