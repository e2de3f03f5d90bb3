// PNG writer: the paletted picture through libpng with its defaults, to a
// file created without ever touching an existing one, or to memory.
#include <png.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "libpng_lines.hpp"
#include "pngio.hpp"

namespace {

constexpr int32_t OUTPUT_BIT_DEPTH = 8;
constexpr char LIBPNG_WRITE_ERROR[] = "Write Error";   // libpng's words for a failed fwrite
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;   // memory output grows from here, doubling

// One write: plain data only, as it lives across libpng's long jump.
struct Writing {
    png_structp png;
    png_infop info;
    const MessageSink* messages;
    Failure* failure;
    MemoryOutput* memory;
    std::FILE* file;
    std::array<png_color, MAX_COLOURS> palette;
};

void on_error(png_structp png, png_const_charp message)
{
    const int system_error = errno;   // what a failed write of libpng's left, before anything else runs
    auto* writing = static_cast<Writing*>(png_get_error_ptr(png));
    send_libpng_line(*writing->messages, LIBPNG_ERROR, message);
    // A failure already recorded (a memory shortage of the output) says
    // more. libpng's own file writes fail with "Write Error" when the system
    // refuses the bytes (a full disk, a size limit): that is the system's
    // failure, told in its words. Anything else is a codec failure.
    if (writing->failure->status == Status::Ok) {
        if (writing->file != nullptr && message != nullptr && std::strcmp(message, LIBPNG_WRITE_ERROR) == 0 &&
            system_error != 0) {
            writing->failure->system_error = system_error;
            writing->failure->set(Status::IoError, "%s", std::strerror(system_error));
        } else {
            writing->failure->set(Status::PngError, "libpng: %s", message != nullptr ? message : "undefined");
        }
    }
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message)
{
    auto* writing = static_cast<Writing*>(png_get_error_ptr(png));
    send_libpng_line(*writing->messages, LIBPNG_WARNING, message);
}

void write_to_memory(png_structp png, png_bytep data, std::size_t length)
{
    auto* writing = static_cast<Writing*>(png_get_io_ptr(png));
    MemoryOutput& out = *writing->memory;
    if (length > out.capacity - out.size) {
        std::size_t capacity = out.capacity == 0 ? FIRST_CAPACITY : out.capacity;
        while (capacity - out.size < length) capacity *= 2;
        void* grown = std::realloc(out.data, capacity);
        if (grown == nullptr) {
            writing->failure->set(Status::OutOfMemory, "no memory for %zu bytes of output", out.size + length);
            png_error(png, "Write Error");
        }
        out.data = static_cast<uint8_t*>(grown);
        out.capacity = capacity;
    }
    std::memcpy(out.data + out.size, data, length);
    out.size += length;
}

void flush_memory(png_structp) {}

// Everything after the recovery point; a library error long-jumps out.
Status write_body(Writing& writing, const PngOutput& output, const PalettedPicture& picture, RowSource rows)
{
    png_structp png = writing.png;
    if (output.file != nullptr) {
        png_init_io(png, output.file);
    } else {
        png_set_write_fn(png, &writing, write_to_memory, flush_memory);
    }
    for (int32_t k = 0; k < MAX_COLOURS; ++k) {
        writing.palette[k].red = picture.palette[3 * k];
        writing.palette[k].green = picture.palette[3 * k + 1];
        writing.palette[k].blue = picture.palette[3 * k + 2];
    }
    png_set_IHDR(png, writing.info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), OUTPUT_BIT_DEPTH, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, writing.info, writing.palette.data(), picture.entries);
    if (picture.translucent > 0) png_set_tRNS(png, writing.info, picture.alpha, picture.translucent, nullptr);
    png_write_info(png, writing.info);

    const int passes = png_set_interlace_handling(png);
    const std::size_t row_bytes = static_cast<std::size_t>(picture.width);
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t k = 0; k < picture.height; ++k) {
            if (rows.wait_for_rows != nullptr && !rows.wait_for_rows(rows.context, k + 1))
                return writing.failure->set(Status::Aborted, "stopped by the progress callback");
            png_write_row(png, picture.indices + k * row_bytes);
        }
    }
    png_write_end(png, nullptr);
    return Status::Ok;
}

}  // namespace

Status write_png(const PngOutput& output, const PalettedPicture& picture, RowSource rows,
                 const MessageSink& messages, Failure& failure)
{
    Writing writing{};
    writing.messages = &messages;
    writing.failure = &failure;
    writing.memory = output.memory;
    writing.file = output.file;
    writing.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writing, on_error, on_warning);
    if (writing.png == nullptr) return failure.set(Status::OutOfMemory, "no memory for libpng's write state");
    writing.info = png_create_info_struct(writing.png);
    if (writing.info == nullptr) {
        png_destroy_write_struct(&writing.png, nullptr);
        return failure.set(Status::OutOfMemory, "no memory for libpng's write state");
    }
    if (setjmp(png_jmpbuf(writing.png)) != 0) {
        png_destroy_write_struct(&writing.png, &writing.info);
        return failure.status;
    }
    errno = 0;   // so that a failed write's error is its own
    const Status status = write_body(writing, output, picture, rows);
    png_destroy_write_struct(&writing.png, &writing.info);
    if (status != Status::Ok) return status;
    // Data still buffered must reach the file too: a full disk shows up here.
    if (output.file != nullptr && std::fflush(output.file) != 0) {
        failure.system_error = errno;
        return failure.set(Status::IoError, "%s", std::strerror(errno));
    }
    return Status::Ok;
}

Status OutputFile::create(const char* name, Failure& failure)
{
    discard();
    // Any directory entry of the name makes it taken, a dangling link
    // included; created exclusively, so a file that appears after the probe
    // is taken too.
    struct stat entry;
    if (lstat(name, &entry) == 0) return failure.set(Status::OutputExists, "%s: the name is taken", name);
    const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        if (error == EEXIST) return failure.set(Status::OutputExists, "%s: the name is taken", name);
        failure.system_error = error;
        return failure.set(Status::IoError, "%s: %s", name, std::strerror(error));
    }
    name_ = name;
    created_ = fstat(descriptor, &identity_) == 0;
    stream_ = fdopen(descriptor, "wb");
    if (stream_ == nullptr) {
        const int error = errno;
        close(descriptor);
        discard();
        failure.system_error = error;
        return failure.set(Status::IoError, "%s: %s", name, std::strerror(error));
    }
    return Status::Ok;
}

Status OutputFile::keep(Failure& failure)
{
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (stream != nullptr && std::fclose(stream) != 0) {
        const int error = errno;
        discard();
        failure.system_error = error;
        return failure.set(Status::IoError, "%s: %s", name_.c_str(), std::strerror(error));
    }
    created_ = false;
    return Status::Ok;
}

void OutputFile::discard()
{
    if (stream_ != nullptr) std::fclose(stream_);   // its own error no longer matters
    stream_ = nullptr;
    // A partly written file under a result name would pass for a result;
    // only the very file created here goes.
    struct stat named;
    if (created_ && lstat(name_.c_str(), &named) == 0 && named.st_dev == identity_.st_dev &&
        named.st_ino == identity_.st_ino)
        unlink(name_.c_str());
    created_ = false;
}
