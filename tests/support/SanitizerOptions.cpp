// The sanitizer runtimes' own defaults for every test program of a sanitizer build (options in
// ASAN_OPTIONS or TSAN_OPTIONS are read after these and win).
//
// intercept_tls_get_addr=0: the runtimes then do not track the blocks of dynamic thread-local
// storage (the library's thread-local data, as it is loaded with dlopen). clang 14's runtimes
// guess such a block's size from the word before it, which glibc no longer keeps there: now and
// then the guess is huge, and ThreadSanitizer dies mapping shadow for it or the leak check
// crashes scanning it. glibc allocates these blocks with malloc, which the sanitizers intercept
// anyway; the leak check no longer takes them as roots, so it may only report more.
extern "C" {
__attribute__((visibility("default"), used)) const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
__attribute__((visibility("default"), used)) const char* __tsan_default_options() { return "intercept_tls_get_addr=0"; }
}
