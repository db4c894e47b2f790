/* A host linked against the installed library (no dlopen): it compiles with the installed
 * header only, asks for the version and opens the built-in simulator once. The install
 * test builds it with the README's pkg-config recipe and with find_package, and runs it
 * without LD_LIBRARY_PATH. It prints the header's compile-time version, which must be the
 * library's; a CMake build also passes the package's version (VQ_PACKAGE_VERSION), which
 * must be the header's. Usage: host <expected version text> */
#include <stdio.h>
#include <string.h>

#include <vq_multisource.h>

#define VQ_TEXT(x) #x
#define VQ_NUMBER_TEXT(x) VQ_TEXT(x)
#define HEADER_VERSION                                                                                                 \
    VQ_NUMBER_TEXT(VQ_MULTISOURCE_VERSION_MAJOR)                                                                       \
    "." VQ_NUMBER_TEXT(VQ_MULTISOURCE_VERSION_MINOR) "." VQ_NUMBER_TEXT(VQ_MULTISOURCE_VERSION_PATCH)

int main(int argc, char** argv) {
    const char* version = Multi_GetDLLVersion();
    if (argc > 1 && strcmp(version, argv[1]) != 0) {
        fprintf(stderr, "version \"%s\", expected \"%s\"\n", version, argv[1]);
        return 1;
    }
    /* The library's text begins with the header's version and a blank. */
    if (strncmp(version, HEADER_VERSION " ", strlen(HEADER_VERSION " ")) != 0) {
        fprintf(stderr, "library version \"%s\", header version %s\n", version, HEADER_VERSION);
        return 3;
    }
#ifdef VQ_PACKAGE_VERSION
    if (strcmp(VQ_PACKAGE_VERSION, HEADER_VERSION) != 0) {
        fprintf(stderr, "CMake package version %s, header version %s\n", VQ_PACKAGE_VERSION, HEADER_VERSION);
        return 4;
    }
#endif
    int32_t id = CreateMultiSource();
    char conn[1024] = "DemoData";
    int32_t rc = Multi_OpenConnection(id, conn, 1);
    if (rc != 1) {
        fprintf(stderr, "open DemoData: result %d: %s\n", (int)rc, conn);
        return 2;
    }
    Multi_CloseConnection(id);
    printf("installed library %s (header %s) opened and closed DemoData\n", version, HEADER_VERSION);
    return 0;
}
