// Preloaded into the tool (LD_PRELOAD) by the output race test. When the
// tool probes the name given in COLORNET_RACE_NAME with lstat, the shim
// answers with the real result of the probe and then creates that file,
// holding the text of COLORNET_RACE_TEXT. The probe thus reports the name
// free although a file of that name exists by the time the tool opens it:
// the race between probing and creating, made to happen every time.
//
// Since glibc 2.33 a call of lstat is bound to the exported symbol lstat
// (the tool imports lstat@GLIBC_2.33); older versions route it through
// __lxstat, which is wrapped as well there.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool raced = false;

// Creates the raced name once, after its first probe.
void race(const char* path)
{
    const char* name = std::getenv("COLORNET_RACE_NAME");
    if (raced || name == nullptr || std::strcmp(path, name) != 0) return;
    raced = true;
    const char* text = std::getenv("COLORNET_RACE_TEXT");
    if (text == nullptr) text = "";
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (descriptor < 0) return;
    const ssize_t length = static_cast<ssize_t>(std::strlen(text));
    if (write(descriptor, text, static_cast<std::size_t>(length)) != length) std::abort();
    close(descriptor);
}

template <typename Function>
Function next_definition(const char* symbol)
{
    void* found = dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) std::abort();
    return reinterpret_cast<Function>(found);
}

}  // namespace

extern "C" int lstat(const char* path, struct stat* entry)
{
    using Lstat = int (*)(const char*, struct stat*);
    static const Lstat real = next_definition<Lstat>("lstat");
    const int result = real(path, entry);
    race(path);
    return result;
}

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 33)
extern "C" int __lxstat(int version, const char* path, struct stat* entry)
{
    using Lxstat = int (*)(int, const char*, struct stat*);
    static const Lxstat real = next_definition<Lxstat>("__lxstat");
    const int result = real(version, path, entry);
    race(path);
    return result;
}
#endif
