/* A host linked against the installed library (no dlopen): it compiles with the installed
 * header only, asks for the version and opens the built-in simulator once. The install
 * test builds it with pkg-config and with find_package. Usage: host <expected version> */
#include <stdio.h>
#include <string.h>

#include <vq_multisource.h>

int main(int argc, char** argv) {
    const char* version = Multi_GetDLLVersion();
    if (argc > 1 && strcmp(version, argv[1]) != 0) {
        fprintf(stderr, "version \"%s\", expected \"%s\"\n", version, argv[1]);
        return 1;
    }
    int32_t id = CreateMultiSource();
    char conn[1024] = "DemoData";
    int32_t rc = Multi_OpenConnection(id, conn, 1);
    if (rc != 1) {
        fprintf(stderr, "open DemoData: result %d: %s\n", (int)rc, conn);
        return 2;
    }
    Multi_CloseConnection(id);
    printf("installed library %s opened and closed DemoData\n", version);
    return 0;
}
