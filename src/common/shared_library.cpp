#include "common/shared_library.hpp"

#include <dlfcn.h>

namespace velmara {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
    // Never closed: the functions it gives out may be called until the process ends.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return make_error(std::string(soname) + " could not be loaded: " + (why ? why : "no reason given"));
    }
    return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (!address)
        return make_error(m_soname + " has no function " + name);
    return address;
}

} // namespace velmara
