// A process-wide object built on first use in static storage and never destroyed: it
// outlives the static destructors (a library's unload may run after them) and, once the
// code that uses it has emptied it, leaves no heap block behind.
#pragma once
#include <new>

namespace vq::platform {

template <typename T> T& NeverDestroyed() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T;
    return *object;
}

} // namespace vq::platform
