/* Compiles the public header as C, checks the record layout and calls the library
 * through dlopen with the header's prototypes. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vq_multisource.h"
#include "vq_version.h"

/* The library and this C caller must agree on these sizes and offsets, since the struct crosses
   the boundary by value. */
_Static_assert(sizeof(TFHRSettings) == 976, "TFHRSettings must be 976 bytes");
_Static_assert(offsetof(TFHRSettings, Entries) == 8, "entries start at offset 8");
_Static_assert(sizeof(TVQ_FHRSetting) == 32, "an entry is 32 bytes");
_Static_assert(offsetof(TFHRSettings, Count) == 776, "count follows the entries");
_Static_assert(sizeof(vq_bool) == 1, "Boolean is one byte");

/* Two levels so the version macros expand to their numbers before being turned into text; VQ_TEXT
   alone would give the macro names. */
#define VQ_TEXT(x) #x
#define VQ_NUMBER_TEXT(x) VQ_TEXT(x)
#define HEADER_VERSION                                                                                                 \
    VQ_NUMBER_TEXT(VQ_MULTISOURCE_VERSION_MAJOR)                                                                       \
    "." VQ_NUMBER_TEXT(VQ_MULTISOURCE_VERSION_MINOR) "." VQ_NUMBER_TEXT(VQ_MULTISOURCE_VERSION_PATCH)

static int failures = 0;
/* Counts a failure and carries on, so one run reports every failed check. */
#define CHECK(c)                                                                                                       \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c);                                      \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

int main(void) {
    /* RTLD_NOW resolves every symbol at load, so an unresolved one makes dlopen fail here rather
       than at a later call. */
    void* h = dlopen(VQ_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* typeof gives each pointer the header's own prototype, so the calls below use the header's
       declared types. */
    typeof(&Multi_GetDLLVersion) getVersion = (typeof(&Multi_GetDLLVersion))dlsym(h, "Multi_GetDLLVersion");
    typeof(&CreateMultiSource) create = (typeof(&CreateMultiSource))dlsym(h, "CreateMultiSource");
    typeof(&Multi_GetSerialNumber) serial = (typeof(&Multi_GetSerialNumber))dlsym(h, "Multi_GetSerialNumber");
    typeof(&Multi_SimulatorFHR) fhr = (typeof(&Multi_SimulatorFHR))dlsym(h, "Multi_SimulatorFHR");
    CHECK(getVersion && create && serial && fhr);
    /* The calls are skipped when any lookup returned null, so a missing symbol is reported by the
       check above instead of crashing. */
    if (getVersion && create && serial && fhr) {
        const char* v = getVersion();
        CHECK(v && strcmp(v, VQ_VERSION_TEXT) == 0);
        /* The header's compile-time version is the first part of the library's text. */
        CHECK(v && strncmp(v, HEADER_VERSION " ", strlen(HEADER_VERSION " ")) == 0);
        CHECK(create() == 1);
        CHECK(serial(-1) == -1);
        TFHRSettings s;
        /* Zeroing fills padding and every unused entry, so only Entries[0].A carries a value. */
        memset(&s, 0, sizeof s);
        s.Entries[0].A = 1.5;
        /* The whole 976-byte struct is copied onto the call, so a layout that differs from the
           library's would be read wrongly there. */
        fhr(s); /* passed by value; must not crash */
    }
    dlclose(h);
    if (failures == 0) printf("C header test passed\n");
    /* A nonzero status reports that at least one check failed. */
    return failures ? 1 : 0;
}
