/* A small host program: loads the library with dlopen, opens the built-in simulator
 * ("DemoData"), prints the library version and a couple of dozen report lines, closes
 * the connection and unloads the library. Usage: vq_demo [path-to-library] [lines] */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vq_multisource.h"

#define LOAD(lib, name) typeof(&name) p_##name = (typeof(&name))dlsym(lib, #name)

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "libvq_linux_arm32.so";
    int lines = argc > 2 ? atoi(argv[2]) : 24;
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    LOAD(lib, CreateMultiSource);
    LOAD(lib, Multi_GetDLLVersion);
    LOAD(lib, Multi_OpenConnection);
    LOAD(lib, Multi_GetReportEx);
    LOAD(lib, Multi_CloseConnection);
    if (!p_CreateMultiSource || !p_Multi_GetDLLVersion || !p_Multi_OpenConnection || !p_Multi_GetReportEx ||
        !p_Multi_CloseConnection) {
        fprintf(stderr, "the library lacks an export\n");
        dlclose(lib);
        return 1;
    }

    printf("library version: %s\n", p_Multi_GetDLLVersion());
    int32_t id = p_CreateMultiSource();
    char conn[1024];
    snprintf(conn, sizeof conn, "DemoData");
    int32_t rc = p_Multi_OpenConnection(id, conn, 1);
    if (rc != 1) {
        printf("open DemoData: result %d: %s\n", rc, conn);
        dlclose(lib);
        return 2;
    }
    printf("source %d opened DemoData\n", id);
    /* The simulator sends a time stamp every second and measurements at its gate rate;
     * an empty line means nothing is there yet: poll again a little later. */
    int printed = 0;
    struct timespec start, now, pause = {0, 10 * 1000 * 1000};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (printed < lines) {
        char line[1024];
        int64_t deviceMs = 0;
        rc = p_Multi_GetReportEx(id, line, &deviceMs);
        if (rc != 1 && rc != 6) {
            printf("report read: result %d: %s\n", rc, line);
            break;
        }
        if (line[0] == '\0') {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > 30) break;
            nanosleep(&pause, NULL);
            continue;
        }
        printf("%8lld ms  %.150s\n", (long long)deviceMs, line);
        ++printed;
    }
    p_Multi_CloseConnection(id);
    dlclose(lib);
    return printed > 0 ? 0 : 3;
}
