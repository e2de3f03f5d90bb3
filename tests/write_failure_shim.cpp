// Preloaded into the tool (LD_PRELOAD) by the write failure tests. Writing
// the output fails part way, as on a full disk, and when the tool then looks
// at the output name to clean up (its first lstat or unlink of that name),
// the shim first renames the file named in COLORNET_DECOY over the name:
// another file has taken the name between the failure and the clean-up.
// Without COLORNET_DECOY only the write fails.
//
// The output is the file the tool creates with O_CREAT | O_EXCL under a name
// ending in ".png". Its bytes may go out through fwrite (the PNG library's
// own, or the tool's), fflush or write, on the stream or on the descriptor:
// the first BUDGET bytes pass, and from the first write past them on every
// write to the output fails with ENOSPC.
//
// Since glibc 2.33 a call of lstat is bound to the exported symbol lstat;
// older versions route it through __lxstat, which is wrapped as well there.
// open is defined here in full: a fortified build's inline open would clash.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t BUDGET = 64;   // the signature and the header chunk
constexpr std::size_t NAME_SPACE = 4096;
constexpr const char* OUTPUT_ENDING = ".png";

int output_descriptor = -1;      // while the output is open
char output_base[NAME_SPACE];    // the output's name without its folders
std::size_t written = 0;
bool failed = false;             // a write to the output has failed
bool taken_over = false;         // the decoy has been renamed over the output

template <typename Function>
Function next_definition(const char* symbol)
{
    void* found = dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) std::abort();
    return reinterpret_cast<Function>(found);
}

const char* base_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool ends_with(const char* text, const char* ending)
{
    const std::size_t length = std::strlen(text);
    const std::size_t ending_length = std::strlen(ending);
    return length >= ending_length && std::strcmp(text + length - ending_length, ending) == 0;
}

void note_created(const char* path, int flags, int descriptor)
{
    const int exclusive = O_CREAT | O_EXCL;
    if (descriptor < 0 || (flags & exclusive) != exclusive || !ends_with(path, OUTPUT_ENDING)) return;
    if (std::strlen(base_of(path)) >= NAME_SPACE) std::abort();
    std::strcpy(output_base, base_of(path));
    output_descriptor = descriptor;
}

// Whether `bytes` more may reach the output; false from the first refusal on.
bool within_budget(std::size_t bytes)
{
    if (!failed && written + bytes <= BUDGET) {
        written += bytes;
        return true;
    }
    failed = true;
    errno = ENOSPC;
    return false;
}

bool is_output(std::FILE* stream)
{
    return stream != nullptr && output_descriptor >= 0 && fileno(stream) == output_descriptor;
}

// At the clean-up's first look at the output name, the decoy takes the name.
void take_over(const char* path)
{
    const char* decoy = std::getenv("COLORNET_DECOY");
    if (!failed || taken_over || decoy == nullptr || std::strcmp(base_of(path), output_base) != 0) return;
    taken_over = true;
    if (std::rename(decoy, path) != 0) std::abort();
}

using Open = int (*)(const char*, int, ...);

int open_and_note(Open real, const char* path, int flags, std::va_list& rest)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(rest, mode_t);
    const int descriptor = real(path, flags, mode);
    note_created(path, flags, descriptor);
    return descriptor;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    static const Open real = next_definition<Open>("open");
    std::va_list rest;
    va_start(rest, flags);
    const int descriptor = open_and_note(real, path, flags, rest);
    va_end(rest);
    return descriptor;
}

extern "C" int open64(const char* path, int flags, ...)
{
    static const Open real = next_definition<Open>("open64");
    std::va_list rest;
    va_start(rest, flags);
    const int descriptor = open_and_note(real, path, flags, rest);
    va_end(rest);
    return descriptor;
}

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream)
{
    using Fwrite = std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*);
    static const Fwrite real = next_definition<Fwrite>("fwrite");
    if (is_output(stream) && !within_budget(size * count)) return 0;
    return real(data, size, count, stream);
}

extern "C" int fflush(std::FILE* stream)
{
    using Fflush = int (*)(std::FILE*);
    static const Fflush real = next_definition<Fflush>("fflush");
    if (is_output(stream) && failed) {
        errno = ENOSPC;
        return EOF;
    }
    return real(stream);
}

extern "C" ssize_t write(int descriptor, const void* data, std::size_t bytes)
{
    using Write = ssize_t (*)(int, const void*, std::size_t);
    static const Write real = next_definition<Write>("write");
    if (output_descriptor >= 0 && descriptor == output_descriptor && !within_budget(bytes)) return -1;
    return real(descriptor, data, bytes);
}

extern "C" int fclose(std::FILE* stream)
{
    using Fclose = int (*)(std::FILE*);
    static const Fclose real = next_definition<Fclose>("fclose");
    // The descriptor's number may be given out again once it is closed.
    if (is_output(stream)) output_descriptor = -1;
    return real(stream);
}

extern "C" int lstat(const char* path, struct stat* entry)
{
    using Lstat = int (*)(const char*, struct stat*);
    static const Lstat real = next_definition<Lstat>("lstat");
    take_over(path);
    return real(path, entry);
}

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 33)
extern "C" int __lxstat(int version, const char* path, struct stat* entry)
{
    using Lxstat = int (*)(int, const char*, struct stat*);
    static const Lxstat real = next_definition<Lxstat>("__lxstat");
    take_over(path);
    return real(version, path, entry);
}
#endif

extern "C" int unlink(const char* path)
{
    using Unlink = int (*)(const char*);
    static const Unlink real = next_definition<Unlink>("unlink");
    take_over(path);
    return real(path);
}
