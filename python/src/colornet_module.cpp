// The Python extension `colornet._colornet`: thin calls into the C library.
// The package's __init__.py wraps these in the public functions, checks the
// plain Python arguments and defines the exception classes; this file turns
// buffers into the library's pixel rows, runs the library with the GIL
// released, and turns its results into numpy arrays and bytes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <colornet.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int64_t MAX_SAMPLES = INT32_MAX;   // the library's limit on width x height x 3

struct OptionsFree {
    void operator()(colornet_options* options) const { colornet_options_free(options); }
};
struct ResultFree {
    void operator()(colornet_result* result) const { colornet_result_free(result); }
};
struct MemoryFree {
    void operator()(void* memory) const { colornet_free(memory); }
};
using OptionsPtr = std::unique_ptr<colornet_options, OptionsFree>;
using ResultPtr = std::unique_ptr<colornet_result, ResultFree>;
using MemoryPtr = std::unique_ptr<void, MemoryFree>;

// Set once by the package on import: builds the exception for a status and
// names the warning category for libpng's lines. Kept for the life of the
// interpreter on purpose: nothing here runs after it is gone.
PyObject* error_factory = nullptr;
PyObject* warning_category = nullptr;

// A library failure as a Python exception of the package's classes.
[[noreturn]] void raise_status(colornet_status status, const std::string& detail, py::object filename = py::none())
{
    if (error_factory == nullptr) {
        throw std::runtime_error(std::string("colornet: ") + colornet_status_text(status) + ": " + detail);
    }
    py::object exception = py::reinterpret_borrow<py::object>(error_factory)(
        static_cast<int>(status), colornet_status_text(status), detail, std::move(filename));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// The interpreter's main thread, the one that runs signal handlers.
unsigned long main_thread = 0;

// What one call into the library leaves behind besides its status: the
// detail, read on the calling thread before anything else can replace it,
// libpng's lines, and an exception a signal handler raised meanwhile.
struct CallRecord {
    std::string detail;
    std::vector<std::string> messages;
    bool on_main_thread = PyThread_get_thread_ident() == main_thread;
    PyObject* interrupt_type = nullptr;   // owned, from PyErr_Fetch
    PyObject* interrupt_value = nullptr;
    PyObject* interrupt_traceback = nullptr;

    CallRecord() = default;
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;
    ~CallRecord()
    {
        Py_XDECREF(interrupt_type);
        Py_XDECREF(interrupt_value);
        Py_XDECREF(interrupt_traceback);
    }

    static void message(void* user, const char* line)
    {
        try {
            static_cast<CallRecord*>(user)->messages.emplace_back(line);
        } catch (...) {
            // A line lost for want of memory is not worth failing the picture over.
        }
    }

    // At each progress step on the main thread: runs the signal handlers that
    // are due (Ctrl-C's raises KeyboardInterrupt) and stops the work when one
    // raised. Other threads never run handlers, so they never look.
    static int progress(void* user, int /*percent*/)
    {
        auto* record = static_cast<CallRecord*>(user);
        if (!record->on_main_thread || record->interrupt_type != nullptr) return 0;
        const PyGILState_STATE state = PyGILState_Ensure();
        int stop = 0;
        if (PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&record->interrupt_type, &record->interrupt_value, &record->interrupt_traceback);
            stop = 1;
        }
        PyGILState_Release(state);
        return stop;
    }

    // With the GIL again: a handler's exception from the progress steps, or
    // one due now (a Ctrl-C after the last step) is raised; then libpng's
    // warning lines become warnings, which a filter may turn into errors. Its
    // error lines are already in the exception's detail.
    void after_call()
    {
        if (interrupt_type != nullptr) {
            PyErr_Restore(interrupt_type, interrupt_value, interrupt_traceback);
            interrupt_type = interrupt_value = interrupt_traceback = nullptr;
            throw py::error_already_set();
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        for (const std::string& line : messages) {
            if (warning_category == nullptr) break;
            if (line.rfind("libpng error", 0) == 0) continue;
            if (PyErr_WarnEx(warning_category, line.c_str(), 2) != 0) throw py::error_already_set();
        }
    }
};

// The settings as the package passes them: a sample factor or refinement
// not set (None) is left to the library, and `best` asks for its preset.
// The file settings (skip, strip, effort) only matter to the convert calls;
// the package passes them resolved, with the library's defaults for quantize.
struct Settings {
    int colors;
    std::optional<int> sample_factor;
    int threads;
    std::optional<int> refine;
    int dither;
    bool best;
    std::pair<int, int> quality{0, 0};   // minimum and target; (0, 0): no target
    bool skip_if_larger = false;
    bool strip = true;
    int effort = COLORNET_DEFAULT_EFFORT;
};

OptionsPtr make_options(const Settings& settings, bool keep_alpha, CallRecord& record)
{
    OptionsPtr options(colornet_options_new());
    if (!options) raise_status(COLORNET_OUT_OF_MEMORY, "no memory for an options record");
    colornet_options* o = options.get();
    // In order, each only once the one before has passed: the first refusal
    // is the one the library explains.
    auto check = [](colornet_status status) {
        if (status != COLORNET_OK) raise_status(status, colornet_error_detail());
    };
    check(colornet_options_set_colors(o, settings.colors));
    check(colornet_options_set_threads(o, settings.threads));
    check(colornet_options_set_keep_alpha(o, keep_alpha ? 1 : 0));
    check(colornet_options_set_dither(o, settings.dither));
    if (settings.best) check(colornet_options_set_best(o, 1));
    if (settings.sample_factor) check(colornet_options_set_sample_factor(o, *settings.sample_factor));
    if (settings.refine) check(colornet_options_set_refine(o, *settings.refine));
    check(colornet_options_set_quality(o, settings.quality.first, settings.quality.second));
    check(colornet_options_set_skip_if_larger(o, settings.skip_if_larger ? 1 : 0));
    check(colornet_options_set_strip(o, settings.strip ? 1 : 0));
    check(colornet_options_set_effort(o, settings.effort));
    check(colornet_options_set_message_callback(o, &CallRecord::message, &record));
    check(colornet_options_set_progress_callback(o, &CallRecord::progress, &record));
    return options;
}

struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView()
    {
        if (held) PyBuffer_Release(&view);
    }
};

bool is_unsigned_byte_format(const char* format)
{
    if (format == nullptr) return true;   // no format means unsigned bytes
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
    return std::strcmp(format, "B") == 0;
}

std::string shape_text(const Py_buffer& view)
{
    std::string text = "(";
    for (int k = 0; k < view.ndim; ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(view.shape[k]);
    }
    return text + (view.ndim == 1 ? ",)" : ")");
}

py::tuple quantize(const py::object& pixels, int colors, std::optional<int> sample_factor, int threads,
                   std::optional<int> refine, int dither, bool best, bool keep_alpha, std::pair<int, int> quality)
{
    if (PyObject_CheckBuffer(pixels.ptr()) == 0) {
        throw py::type_error(std::string("pixels must be an array of uint8 shaped (height, width, 3 or 4), not ") +
                             Py_TYPE(pixels.ptr())->tp_name);
    }
    BufferView buffer;
    if (PyObject_GetBuffer(pixels.ptr(), &buffer.view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    buffer.held = true;
    const Py_buffer& view = buffer.view;
    if (view.itemsize != 1 || !is_unsigned_byte_format(view.format)) {
        throw py::type_error(std::string("pixels must hold uint8 values; got items of format '") +
                             (view.format != nullptr ? view.format : "B") + "' and " +
                             std::to_string(view.itemsize) + " bytes");
    }
    if (view.ndim != 3 || (view.shape[2] != 3 && view.shape[2] != 4)) {
        raise_status(COLORNET_INVALID_ARGUMENT, "pixels must be shaped (height, width, 3) or (height, width, 4); got " +
                                                    shape_text(view));
    }
    const Py_ssize_t height = view.shape[0];
    const Py_ssize_t width = view.shape[1];
    const Py_ssize_t channels = view.shape[2];
    if (height == 0 || width == 0) {
        raise_status(COLORNET_INVALID_ARGUMENT, "pixels holds no pixel: shape " + shape_text(view));
    }
    if (height > INT_MAX || width > INT_MAX || int64_t{height} * width * 3 > MAX_SAMPLES) {
        raise_status(COLORNET_PICTURE_TOO_LARGE,
                     "a picture of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels exceeds the limit of 2147483647 samples");
    }

    CallRecord record;
    // The file settings stay the library's: quantize writes no file.
    OptionsPtr options = make_options(
        Settings{colors, sample_factor, threads, refine, dither, best, quality, false, true, COLORNET_DEFAULT_EFFORT},
        keep_alpha, record);
    const colornet_layout layout = channels == 4 ? COLORNET_RGBA : COLORNET_RGB;
    const Py_ssize_t row_bytes = width * channels;
    const Py_ssize_t* strides = view.strides;
    // Rows of packed pixels go to the library as they are, whatever the gap
    // between rows; any other arrangement is packed into a copy first.
    const bool packed_rows = strides[2] == 1 && strides[1] == channels && strides[0] >= row_bytes;

    py::array_t<uint8_t> indices({height, width});
    uint8_t* index_plane = indices.mutable_data();
    colornet_result* made = nullptr;
    colornet_status status = COLORNET_OK;
    bool copy_failed = false;
    {
        py::gil_scoped_release unlocked;
        const auto* base = static_cast<const uint8_t*>(view.buf);
        size_t stride = static_cast<size_t>(strides[0]);
        std::vector<uint8_t> copy;
        if (!packed_rows) {
            try {
                copy.resize(static_cast<size_t>(height) * static_cast<size_t>(row_bytes));
            } catch (const std::bad_alloc&) {
                copy_failed = true;
            }
            if (!copy_failed) {
                uint8_t* out = copy.data();
                for (Py_ssize_t y = 0; y < height; ++y) {
                    for (Py_ssize_t x = 0; x < width; ++x) {
                        const uint8_t* pixel = base + y * strides[0] + x * strides[1];
                        for (Py_ssize_t c = 0; c < channels; ++c) *out++ = pixel[c * strides[2]];
                    }
                }
                base = copy.data();
                stride = static_cast<size_t>(row_bytes);
            }
        }
        if (!copy_failed) {
            status = colornet_quantize(options.get(), base, static_cast<int>(width), static_cast<int>(height),
                                       stride, layout, &made);
            if (status != COLORNET_OK) record.detail = colornet_error_detail();
        }
        if (status == COLORNET_OK && !copy_failed) {
            status = colornet_result_indices(made, index_plane, static_cast<size_t>(width));
            if (status != COLORNET_OK) record.detail = colornet_error_detail();
        }
    }
    ResultPtr result(made);
    record.after_call();
    if (copy_failed) raise_status(COLORNET_OUT_OF_MEMORY, "no memory for a packed copy of the pixels");
    if (status != COLORNET_OK) raise_status(status, record.detail);

    // With alpha kept, the palette has its alpha column, opaque entries included.
    uint8_t entry_bytes[1024];
    const int entries = keep_alpha ? colornet_result_palette_rgba(result.get(), entry_bytes)
                                   : colornet_result_palette(result.get(), entry_bytes);
    const Py_ssize_t columns = keep_alpha ? 4 : 3;
    py::array_t<uint8_t> palette({static_cast<Py_ssize_t>(entries), columns});
    std::memcpy(palette.mutable_data(), entry_bytes, static_cast<size_t>(entries * columns));
    return py::make_tuple(std::move(palette), std::move(indices), colornet_result_quality(result.get()));
}

void convert_file(const py::bytes& input_png, const py::bytes& output_png, int colors,
                  std::optional<int> sample_factor, int threads, std::optional<int> refine, int dither, bool best,
                  const py::object& output_name, bool keep_alpha, std::pair<int, int> quality, bool skip_if_larger,
                  bool strip, int effort)
{
    const std::string input = input_png;
    const std::string output = output_png;
    for (const std::string* name : {&input, &output}) {
        if (name->find('\0') != std::string::npos) {
            raise_status(COLORNET_INVALID_ARGUMENT, "a file name must not contain a NUL character");
        }
    }
    CallRecord record;
    OptionsPtr options = make_options(
        Settings{colors, sample_factor, threads, refine, dither, best, quality, skip_if_larger, strip, effort},
        keep_alpha, record);
    colornet_status status;
    {
        py::gil_scoped_release unlocked;
        status = colornet_convert_file(options.get(), input.c_str(), output.c_str());
        if (status != COLORNET_OK) record.detail = colornet_error_detail();
    }
    record.after_call();
    if (status != COLORNET_OK) {
        raise_status(status, record.detail, status == COLORNET_OUTPUT_EXISTS ? output_name : py::none());
    }
}

py::bytes convert_memory(const py::object& png, int colors, std::optional<int> sample_factor, int threads,
                         std::optional<int> refine, int dither, bool best, bool keep_alpha,
                         std::pair<int, int> quality, bool skip_if_larger, bool strip, int effort)
{
    BufferView buffer;
    if (PyObject_GetBuffer(png.ptr(), &buffer.view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    buffer.held = true;
    CallRecord record;
    OptionsPtr options = make_options(
        Settings{colors, sample_factor, threads, refine, dither, best, quality, skip_if_larger, strip, effort},
        keep_alpha, record);
    void* made = nullptr;
    size_t size = 0;
    colornet_status status;
    {
        py::gil_scoped_release unlocked;
        status = colornet_convert_memory(options.get(), buffer.view.buf, static_cast<size_t>(buffer.view.len), &made,
                                         &size);
        if (status != COLORNET_OK) record.detail = colornet_error_detail();
    }
    MemoryPtr out(made);
    record.after_call();
    if (status != COLORNET_OK) raise_status(status, record.detail);
    return py::bytes(static_cast<const char*>(out.get()), size);
}

void setup(const py::object& factory, const py::object& category)
{
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    Py_XDECREF(error_factory);
    Py_XDECREF(warning_category);
    error_factory = factory.inc_ref().ptr();
    warning_category = category.inc_ref().ptr();
}

}   // namespace

PYBIND11_MODULE(_colornet, module)
{
    module.doc() = "Calls into the colornet C library; use the colornet package, which wraps these.";
    module.def("setup", &setup, py::arg("error_factory"), py::arg("warning_category"),
               "Sets the exception factory (status, status text, detail, file name) and the warning category.");
    module.def("quantize", &quantize, py::arg("pixels"), py::arg("colors"), py::arg("sample_factor"),
               py::arg("threads"), py::arg("refine"), py::arg("dither"), py::arg("best"), py::arg("keep_alpha") = false,
               py::arg("quality") = std::pair<int, int>{0, 0},
               "(palette, indices, quality reached) of a (height, width, 3 or 4) uint8 buffer.");
    module.def("convert_file", &convert_file, py::arg("input_png"), py::arg("output_png"), py::arg("colors"),
               py::arg("sample_factor"), py::arg("threads"), py::arg("refine"), py::arg("dither"), py::arg("best"),
               py::arg("output_name"),
               py::arg("keep_alpha") = false, py::arg("quality") = std::pair<int, int>{0, 0},
               py::arg("skip_if_larger") = false, py::arg("strip") = true, py::arg("effort") = COLORNET_DEFAULT_EFFORT,
               "Converts the PNG file input_png to the new file output_png (both file-system encoded).");
    module.def("convert_memory", &convert_memory, py::arg("png"), py::arg("colors"), py::arg("sample_factor"),
               py::arg("threads"), py::arg("refine"), py::arg("dither"), py::arg("best"), py::arg("keep_alpha") = false,
               py::arg("quality") = std::pair<int, int>{0, 0}, py::arg("skip_if_larger") = false,
               py::arg("strip") = true, py::arg("effort") = COLORNET_DEFAULT_EFFORT,
               "The paletted PNG, as bytes, of a PNG given as a bytes-like object.");
    module.attr("VERSION") = colornet_version();
    module.attr("DEFAULT_COLORS") = COLORNET_DEFAULT_COLORS;
    module.attr("DEFAULT_SAMPLE_FACTOR") = COLORNET_DEFAULT_SAMPLE_FACTOR;
    module.attr("OUTPUT_REVISION") = colornet_output_revision();
    module.attr("BEST_REFINE") = COLORNET_BEST_REFINE;
    module.attr("PRESET_DITHER") = COLORNET_PRESET_DITHER;
    module.attr("PRESET_EFFORT") = COLORNET_PRESET_EFFORT;
    module.attr("BEST_SAMPLE_FACTOR") = COLORNET_BEST_SAMPLE_FACTOR;
    module.attr("QUALITY_MAX") = COLORNET_QUALITY_MAX;
    module.attr("MAX_EFFORT") = COLORNET_MAX_EFFORT;
    // The header's names and values, which the package's Status enum must
    // match (checked when the package is imported).
    module.attr("STATUS_VALUES") = [] {
        py::dict values;
        const std::pair<const char*, colornet_status> statuses[] = {
            {"OK", COLORNET_OK},
            {"INVALID_ARGUMENT", COLORNET_INVALID_ARGUMENT},
            {"OUT_OF_MEMORY", COLORNET_OUT_OF_MEMORY},
            {"UNSUPPORTED_PICTURE", COLORNET_UNSUPPORTED_PICTURE},
            {"PNG_ERROR", COLORNET_PNG_ERROR},
            {"IO_ERROR", COLORNET_IO_ERROR},
            {"OUTPUT_EXISTS", COLORNET_OUTPUT_EXISTS},
            {"ABORTED", COLORNET_ABORTED},
            {"PICTURE_TOO_LARGE", COLORNET_PICTURE_TOO_LARGE},
            {"QUALITY_TOO_LOW", COLORNET_QUALITY_TOO_LOW},
            {"NOT_SMALLER", COLORNET_NOT_SMALLER},
        };
        static_assert(std::size(statuses) == COLORNET_NOT_SMALLER + 1, "every status of the header");
        for (const auto& [name, value] : statuses) values[name] = static_cast<int>(value);
        return values;
    }();
    module.attr("STATUS_TEXTS") = [] {
        py::dict texts;
        for (int status = COLORNET_OK; status <= COLORNET_NOT_SMALLER; ++status) {
            texts[py::int_(status)] = colornet_status_text(static_cast<colornet_status>(status));
        }
        return texts;
    }();
}
