// hdf5 -- one dataset "counts" (1-D, or 2-D with dimension 2 fastest) of the spectrum's own
// element type, with attributes on it: "base" (int32, one per dimension), "live_time" and
// "real_time" (float64 seconds), "start_time", "title", "detector" (UTF-8 strings) and
// "calibration", "calibration_2" (float64 coefficients, energy = c0 + c1 x + ...).  Absent
// quantities have no attribute.  Read and written through libhdf5, in memory.
#include "formats/value.h"

#include <hdf5.h>
#include <hdf5_hl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vvfmt {

namespace {

// Closes an HDF5 handle at scope exit.
struct Handle {
    // Identifier from an HDF5 open or create call. A negative value means that call failed, so the
    // destructor has nothing to close.
    hid_t id;
    // Close function that matches the kind of identifier, such as H5Aclose for attributes or
    // H5Sclose for dataspaces.
    herr_t (*close)(hid_t);
    Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
    // Callers wrap a call's result before checking it and test `< 0` afterwards. Skipping negative
    // ids here is what makes that order harmless.
    ~Handle() {
        if (id >= 0) close(id);
    }
    // Copying is deleted so that no identifier is ever closed twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Lets a Handle be passed straight to HDF5 calls and compared with 0, as every check in this
    // file does.
    operator hid_t() const { return id; }
};

// Turns off HDF5's automatic printing of its error stack, once per process. The static local runs
// the lambda only on the first call. readHere and write_hdf5 call this before any other HDF5 call.
void quiet() {
    static const bool once = [] {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); // failures are reported, not printed
        return true;
    }();
    (void)once;
}

// sniff_hdf5 compares the first 8 bytes of this literal; the literal's terminating NUL is not
// compared.
constexpr const char kMagic[] = "\x89HDF\r\n\x1a\n";

// type is the library's element-type code, and -1 means the stored type is refused. native is the
// HDF5 memory type that H5Dread converts into, so the buffer matches that code.
struct TypeMap {
    int type;
    hid_t native;
};

// Integers of 1, 2 or 4 bytes keep their width, and they are signed only when HDF5 reports two's
// complement. Any other integer width, such as 8 bytes, is read as double. Floats of at most 4
// bytes become float32 and wider ones become double. Every other class, for example strings or
// compounds, yields -1.
TypeMap fileTypeOf(hid_t type) {
    const H5T_class_t cls = H5Tget_class(type);
    const size_t size = H5Tget_size(type);
    if (cls == H5T_INTEGER) {
        const bool sign = H5Tget_sign(type) == H5T_SGN_2;
        if (size == 1)
            return {sign ? KAP_TYPE_INT8 : KAP_TYPE_UINT8,
                    sign ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8};
        if (size == 2)
            return {sign ? KAP_TYPE_INT16 : KAP_TYPE_UINT16,
                    sign ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16};
        if (size == 4)
            return {sign ? KAP_TYPE_INT32 : KAP_TYPE_UINT32,
                    sign ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32};
        return {kDouble, H5T_NATIVE_DOUBLE};
    }
    if (cls == H5T_FLOAT)
        return size <= 4 ? TypeMap{KAP_TYPE_FLOAT32, H5T_NATIVE_FLOAT}
                         : TypeMap{kDouble, H5T_NATIVE_DOUBLE};
    return {-1, -1};
}

// A missing attribute counts as success and leaves out empty; H5Aexists also returns <= 0 on
// error, which is treated the same way. The element count is checked against most before resizing,
// so a 3-element "base" fails when most is 2. HDF5 converts whatever numeric type is stored into
// doubles.
bool readDoubles(hid_t object, const char* name, std::vector<double>& out, size_t most) {
    if (H5Aexists(object, name) <= 0) return true;
    Handle a(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle space(H5Aget_space(a), H5Sclose);
    if (a < 0 || space < 0) return false;
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0 || size_t(n) > most) return false;
    out.resize(size_t(n));
    // Zero elements skip the read, because out.data() may then be null.
    return n == 0 || H5Aread(a, H5T_NATIVE_DOUBLE, out.data()) >= 0;
}

// A missing attribute is success and leaves out unchanged. A present one must be of string class
// and hold exactly one element. Variable-length and fixed-length strings take separate paths
// below.
bool readString(hid_t object, const char* name, std::string& out) {
    if (H5Aexists(object, name) <= 0) return true;
    Handle a(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle type(H5Aget_type(a), H5Tclose);
    Handle space(H5Aget_space(a), H5Sclose);
    if (a < 0 || type < 0 || space < 0 || H5Tget_class(type) != H5T_STRING ||
        H5Sget_simple_extent_npoints(space) != 1)
        return false;
    if (H5Tis_variable_str(type) > 0) {
        // The memory type takes the stored character set. HDF5 allocates the text itself, which is
        // why it is released with H5free_memory, and a null pointer becomes an empty string.
        Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem, H5T_VARIABLE);
        H5Tset_cset(mem, H5Tget_cset(type));
        char* text = nullptr;
        if (H5Aread(a, mem, &text) < 0) return false;
        out = text ? text : "";
        H5free_memory(text);
        return true;
    }
    const size_t size = H5Tget_size(type);
    // Fixed lengths of zero or above 1 MiB are refused before a buffer of that size is made.
    if (size == 0 || size > (1u << 20)) return false;
    // One byte more than stored: a text that fills its field keeps its last byte.
    Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(mem, size + 1);
    std::string buffer(size + 1, '\0');
    if (H5Aread(a, mem, &buffer[0]) < 0) return false;
    // strnlen stops at the first NUL, so trailing NUL padding is dropped. For example, an 8-byte
    // field holding "Ge" yields "Ge".
    out.assign(buffer.c_str(), strnlen(buffer.c_str(), size + 1));
    return true;
}

// Writes a 1-D attribute of n elements, stored as little-endian IEEE 64-bit and converted by HDF5
// from native doubles.
bool writeDoubles(hid_t object, const char* name, const double* values, size_t n) {
    const hsize_t dims[1] = {n};
    Handle space(H5Screate_simple(1, dims, nullptr), H5Sclose);
    Handle a(H5Acreate2(object, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return a >= 0 && H5Awrite(a, H5T_NATIVE_DOUBLE, values) >= 0;
}

// Writes a scalar, variable-length UTF-8 string. For such a type, H5Awrite takes the address of a
// char pointer rather than the characters.
bool writeString(hid_t object, const char* name, const std::string& text) {
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    Handle a(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* p = text.c_str();
    return a >= 0 && H5Awrite(a, type, &p) >= 0;
}

} // namespace

bool sniff_hdf5(const unsigned char* data, size_t size) {
    // Inputs shorter than 8 bytes are refused before memcmp could read past them.
    return size >= 8 && std::memcmp(data, kMagic, 8) == 0;
}

namespace {

// Runs in the forked child of read_hdf5. It fills value, or sets the message through fail, from
// the in-memory file image.
bool readHere(const unsigned char* data, size_t size, Value& value, Messages& m) {
    quiet();
    // HDF5 reads its own copy: handed the caller's bytes (DONT_COPY), it leaks its bookkeeping.
    Handle file(H5LTopen_file_image(const_cast<unsigned char*>(data), size, 0), H5Fclose);
    if (file < 0) return fail(m, "not a readable HDF5 file");
    // Checking that the link exists before H5Dopen2 gives a missing dataset its own message,
    // distinct from a link that is no dataset.
    if (H5Lexists(file, "counts", H5P_DEFAULT) <= 0) return fail(m, "no dataset \"counts\"");
    Handle set(H5Dopen2(file, "counts", H5P_DEFAULT), H5Dclose);
    if (set < 0) return fail(m, "\"counts\" is no dataset");
    Handle space(H5Dget_space(set), H5Sclose);
    Handle type(H5Dget_type(set), H5Tclose);
    if (space < 0 || type < 0) return fail(m, "\"counts\": unreadable shape or type");
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank != 1 && rank != 2)
        return fail(m, "\"counts\" has " + std::to_string(rank) + " dimensions, not 1 or 2");
    // dims[1] starts at 1, so a 1-D dataset has the shape n x 1. Both the product n and ranges[1]
    // then hold for either rank.
    hsize_t dims[2] = {0, 1};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    // Each dimension is bounded on its own before the product is tested, as the || chain stops at
    // the first failure.
    if (dims[0] == 0 || dims[1] == 0 || dims[0] > kMaxChannels || dims[1] > kMaxChannels ||
        dims[0] * dims[1] > kMaxChannels)
        return fail(m, "\"counts\": " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                           " channels: none or too many");
    const TypeMap t = fileTypeOf(type);
    if (t.type < 0) return fail(m, "\"counts\" holds no numbers");
    const size_t n = size_t(dims[0] * dims[1]);
    // Compressed data may be smaller than its counts, but not by more than deflate's best.
    const hsize_t stored = H5Dget_storage_size(set);
    // For example, 1,000,000 uint16 counts (2,000,000 bytes) need at least (2,000,000 - 65,536) /
    // 1100, that is 1,759 stored bytes. With nothing stored at all, only data up to 65,536 bytes
    // passes, such as 32,768 uint16 channels.
    if (double(n) * double(typeSize(t.type)) > 1100.0 * double(stored) + 65536.0)
        return fail(m, "\"counts\": " + std::to_string(n) + " channels in " +
                           std::to_string(stored) + " stored bytes");
    value.dimensions = rank;
    value.ranges[0] = int(dims[0]);
    value.ranges[1] = int(dims[1]);
    value.allocate(t.type, n);
    // Reads through the native type chosen by fileTypeOf into the buffer allocate just sized. HDF5
    // converts byte order and width on the way, for example 8-byte integers to double.
    if (H5Dread(set, t.native, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.as<unsigned char>()) < 0)
        return fail(m, "\"counts\": the counts cannot be read (damaged)");

    // Attributes that are absent leave these vectors empty. The caller's liveTime and realTime
    // then stay as they were.
    std::vector<double> base, live, real;
    if (!readDoubles(set, "base", base, 2) || !readDoubles(set, "live_time", live, 1) ||
        !readDoubles(set, "real_time", real, 1) ||
        !readDoubles(set, "calibration", value.calibration[0], 64) ||
        !readDoubles(set, "calibration_2", value.calibration[1], 64) ||
        !readString(set, "start_time", value.start) || !readString(set, "title", value.title) ||
        !readString(set, "detector", value.detector))
        return fail(m, "\"counts\": an attribute is damaged");
    // Only bases both present and within the rank are used, so a second base on a 1-D dataset is
    // ignored. The negated range test also refuses NaN.
    for (size_t d = 0; d < base.size() && d < size_t(rank); ++d) {
        if (!(base[d] >= INT32_MIN && base[d] <= INT32_MAX) || base[d] != std::floor(base[d]))
            return fail(m, "\"counts\": attribute \"base\" is no channel");
        value.bases[d] = int(base[d]);
    }
    if (live.size() == 1) value.liveTime = live[0];
    if (real.size() == 1) value.realTime = real[0];
    return true;
}

// The value as the child hands it to the parent: fields in host order, texts and arrays
// behind their lengths.
void put(std::string& out, const void* p, size_t n) {
    // Appends n raw bytes; the guard skips a null pointer from an empty container.
    if (n) out.append(static_cast<const char*>(p), n);
}
// Copies the object's bytes as they are in memory. Parent and child are one program on one machine
// after fork, so the layout agrees on both ends.
template <class T> void put(std::string& out, T v) {
    put(out, &v, sizeof v);
}
void putText(std::string& out, const std::string& t) {
    // Length as 8 bytes, then the characters, which Take::text reads back.
    put<uint64_t>(out, t.size());
    out += t;
}

// Cursor over the child's reply. Each read first checks the bytes left and fails instead of
// overrunning, and p_ advances only on success.
class Take {
  public:
    Take(const std::string& s) : p_(s.data()), end_(s.data() + s.size()) {}
    bool bytes(void* out, size_t n) {
        if (size_t(end_ - p_) < n) return false;
        if (n) std::memcpy(out, p_, n); // an empty vector's data() may be null
        p_ += n;
        return true;
    }
    template <class T> bool get(T& v) { return bytes(&v, sizeof v); }
    bool text(std::string& t) {
        uint64_t n;
        // A length larger than what remains fails here, before assign could read past the end.
        if (!get(n) || n > uint64_t(end_ - p_)) return false;
        t.assign(p_, size_t(n));
        p_ += n;
        return true;
    }
    const char* at() const { return p_; }
    size_t left() const { return size_t(end_ - p_); }

  private:
    const char* p_;
    const char* end_;
};

// Layout: one ok byte. On failure it is followed by the error text alone. Otherwise come six int32
// values (dimensions, both bases, both ranges, type), live and real time, three texts, then for
// each calibration axis a count followed by its doubles, and finally the byte length and raw bytes
// of counts. deserialise must read these fields in the same order.
std::string serialise(bool ok, const Value& v, const Messages& m) {
    std::string out;
    put<uint8_t>(out, ok);
    if (!ok) {
        putText(out, m.error);
        return out;
    }
    for (int x : {v.dimensions, v.bases[0], v.bases[1], v.ranges[0], v.ranges[1], v.type})
        put<int32_t>(out, x);
    put(out, v.liveTime);
    put(out, v.realTime);
    for (const std::string* t : {&v.start, &v.title, &v.detector})
        putText(out, *t);
    for (const auto& c : v.calibration) {
        put<uint64_t>(out, c.size());
        put(out, c.data(), c.size() * sizeof(double));
    }
    put<uint64_t>(out, v.counts.size());
    put(out, v.counts.data(), v.counts.size());
    return out;
}

// Checks every field again as it reads. A malformed reply returns false with m.error empty, and
// read_hdf5 then supplies its own message.
bool deserialise(const std::string& in, Value& v, Messages& m) {
    Take t(in);
    uint8_t ok = 0;
    if (!t.get(ok)) return false;
    // A refusal from the child returns true with m.error set, and read_hdf5's final
    // m.error.empty() turns that into failure. A refusal without text counts as malformed.
    if (!ok) return t.text(m.error) && !m.error.empty();
    int32_t x[6];
    for (int32_t& f : x)
        if (!t.get(f)) return false;
    v.dimensions = x[0];
    v.bases[0] = x[1];
    v.bases[1] = x[2];
    v.ranges[0] = x[3];
    v.ranges[1] = x[4];
    if ((v.dimensions != 1 && v.dimensions != 2) || v.ranges[0] < 1 || v.ranges[1] < 1 ||
        x[5] < 0 || x[5] > kDouble || v.channels() > kMaxChannels)
        return false;
    if (!t.get(v.liveTime) || !t.get(v.realTime) || !t.text(v.start) || !t.text(v.title) ||
        !t.text(v.detector))
        return false;
    for (auto& c : v.calibration) {
        uint64_t n;
        if (!t.get(n) || n > 64) return false;
        c.resize(size_t(n));
        if (!t.bytes(c.data(), c.size() * sizeof(double))) return false;
    }
    uint64_t bytes;
    // The byte count must equal channels times element size and be exactly what remains. For
    // example, 1024 uint16 channels need 2048 bytes with nothing after them.
    if (!t.get(bytes) || bytes != v.channels() * typeSize(x[5]) || bytes != t.left()) return false;
    v.allocate(x[5], v.channels());
    return t.bytes(v.as<unsigned char>(), size_t(bytes));
}

bool sendAll(int fd, const std::string& s) {
    // Loops over partial writes and retries on EINTR. A zero-length write or any other error
    // returns false.
    for (size_t done = 0; done < s.size();) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Bytes of address space the process maps now.
size_t mappedNow() {
    // The first field of /proc/self/statm is the total program size in pages. An unreadable file
    // yields 0 bytes.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__)
// True when built with AddressSanitizer, detected through GCC's macro or clang's __has_feature.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

} // namespace

// Set by the sanitizers' runtime, when there is one: a fuzzer's own handler of a death, which
// the child must not run (its death is no finding of the parent's).
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

// libhdf5 trusts its files: a damaged one can make it allocate without bound, loop or crash.
// So it reads in a child process, held to what the file's size justifies and to a time limit,
// which hands the value back through a pipe; whatever befalls the child is a refusal here.
bool read_hdf5(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
               Messages& m) {
    // The signature is checked in the parent, so a file without it never costs a fork.
    if (!sniff_hdf5(data, size)) return fail(m, byteError(0, "no HDF5 signature"));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(m, std::string("pipe: ") + std::strerror(errno));
    // Caps the child's address space, which starts with every mapping it inherits, hence
    // mappedNow. On top come 512 MiB, 16 bytes per file byte (with the size counted at most as 4
    // GiB) and 8 bytes per possible channel. For example, a 1 MiB file adds 16 MiB.
    const size_t budget = mappedNow() + (size_t(512) << 20) +
                          std::min<size_t>(size, size_t(1) << 32) * 16 + kMaxChannels * 8;
    // The child shares the parent's memory image after fork, so it reads data at the same address
    // with no copy.
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return fail(m, std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The child drops the read end. The parent's read then sees end of file once the child has
        // exited and its write end is gone.
        close(fds[0]);
        // Ended by the clock, whatever handler the caller gave the signal (a fuzzer has one);
        // 8 s, since a fuzzer gives up on an input after 10.
        signal(SIGALRM, SIG_DFL);
        alarm(8);
        // What libhdf5 or a sanitizer says of a damaged file is the parent's to report.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Only stderr is redirected; the /dev/null descriptor stays open until _exit.
        if (null >= 0) dup2(null, STDERR_FILENO);
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
        if (!kSanitized) {
            // The sanitizers reserve address space of their own beyond any such bound.
            const rlimit limit{budget, budget};
            // Exceeding RLIMIT_AS makes allocations fail inside the child only, and whatever
            // follows from that ends in a failed read or a signal seen by the parent.
            setrlimit(RLIMIT_AS, &limit);
        }
        Value here;
        Messages said;
        const bool ok = readHere(data, size, here, said);
        // _exit skips the atexit handlers and static destructors inherited from the parent. Status
        // 1 tells the parent that the reply did not get through.
        _exit(sendAll(fds[1], serialise(ok, here, said)) ? 0 : 1);
    }
    // The parent must close its copy of the write end, or read would never see end of file.
    close(fds[1]);
    std::string reply;
    char chunk[1 << 16];
    // The whole reply is read before waitpid. A reply larger than the pipe's buffer would
    // otherwise leave the child blocked in write and the parent blocked in waitpid.
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(chunk, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // Retries on EINTR so that the child is always reaped and its status known.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal covers the alarm, a crash and an abort after a failed allocation alike; strsignal
    // names which one it was.
    if (WIFSIGNALED(status))
        return fail(m, std::string("libhdf5 failed on the file (") + strsignal(WTERMSIG(status)) +
                           "): damaged, or larger than it may be");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !deserialise(reply, value, m)) {
        if (m.error.empty()) m.error = "libhdf5 failed on the file: damaged";
        return false;
    }
    // Success only when no error text arrived: a refusal from the child deserialises as true with
    // m.error set.
    return m.error.empty();
}

bool write_hdf5(const Value& v, const WriteOptions&, Output& o, Messages& m) {
    quiet();
    Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // Uses the core driver with an allocation increment of 1 MiB and no backing store, so the name
    // given to H5Fcreate is only a label.
    H5Pset_fapl_core(access, 1 << 20, 0); // in memory, never on disc
    Handle file(H5Fcreate("spectrum.h5", H5F_ACC_TRUNC, H5P_DEFAULT, access), H5Fclose);
    if (file < 0) return fail(m, "HDF5 cannot make a file in memory");
    // For a 1-D value, the rank v.dimensions makes H5Screate_simple use dims[0] alone.
    const hsize_t dims[2] = {hsize_t(v.ranges[0]), hsize_t(v.ranges[1])};
    Handle space(H5Screate_simple(v.dimensions, dims, nullptr), H5Sclose);
    // Both tables are indexed by v.type, so their order must follow the type codes 0..kDouble.
    // File types are fixed little-endian and memory types are native, so HDF5 converts on
    // big-endian hosts.
    static const hid_t fileTypes[] = {H5T_STD_U8LE,  H5T_STD_I8LE,  H5T_STD_U16LE,  H5T_STD_I16LE,
                                      H5T_STD_U32LE, H5T_STD_I32LE, H5T_IEEE_F32LE, H5T_IEEE_F64LE};
    static const hid_t memTypes[] = {H5T_NATIVE_UINT8, H5T_NATIVE_INT8,   H5T_NATIVE_UINT16,
                                     H5T_NATIVE_INT16, H5T_NATIVE_UINT32, H5T_NATIVE_INT32,
                                     H5T_NATIVE_FLOAT, H5T_NATIVE_DOUBLE};
    Handle set(
        H5Dcreate2(file, "counts", fileTypes[v.type], space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
        H5Dclose);
    if (set < 0 ||
        H5Dwrite(set, memTypes[v.type], H5S_ALL, H5S_ALL, H5P_DEFAULT, v.counts.data()) < 0)
        return fail(m, "HDF5 cannot write the counts");
    // Bases are stored as doubles, one per dimension; readHere accepts them back only when they
    // are whole numbers in int32 range.
    const double base[2] = {double(v.bases[0]), double(v.bases[1])};
    bool ok = writeDoubles(set, "base", base, size_t(v.dimensions));
    // NaN marks an absent time, which is written as no attribute at all.
    if (!std::isnan(v.liveTime)) ok = ok && writeDoubles(set, "live_time", &v.liveTime, 1);
    if (!std::isnan(v.realTime)) ok = ok && writeDoubles(set, "real_time", &v.realTime, 1);
    const char* calNames[2] = {"calibration", "calibration_2"};
    // Only the axes the value has are written, so calibration_2 appears only for 2-D values.
    for (int d = 0; d < v.dimensions; ++d)
        if (!v.calibration[d].empty())
            ok = ok &&
                 writeDoubles(set, calNames[d], v.calibration[d].data(), v.calibration[d].size());
    if (!v.start.empty()) ok = ok && writeString(set, "start_time", v.start);
    if (!v.title.empty()) ok = ok && writeString(set, "title", v.title);
    if (!v.detector.empty()) ok = ok && writeString(set, "detector", v.detector);
    // The flush puts all metadata into the image before it is copied out.
    if (!ok || H5Fflush(file, H5F_SCOPE_GLOBAL) < 0)
        return fail(m, "HDF5 cannot write an attribute");
    // A first call with no buffer returns the image size; the second copies exactly that many
    // bytes.
    const ssize_t size = H5Fget_file_image(file, nullptr, 0);
    if (size <= 0) return fail(m, "HDF5 gives no file image");
    o.bytes.resize(size_t(size));
    if (H5Fget_file_image(file, &o.bytes[0], size_t(size)) != size)
        return fail(m, "HDF5 gives no file image");
    return true;
}

} // namespace vvfmt
