/*
 * tclSpectrum.cpp -- the Tcl package VaraVodEdedor: the ::Spectrum commands.
 *
 * Every command runs in the same frame: it stores its interpreter, tests its word count,
 * parses its words into the static parameter block, makes one call of the public interface,
 * turns the outcome into the Tcl result and finally resets the block, whatever happened, so
 * that the next command starts from the Reset values.  The package keeps no per-interpreter
 * state and is not reentrant.
 */
#include <tcl.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "support/kaperror.h"
#include "support/vornsupport.h"
#include "window/format.h"
#include "window/vornwindow.h"

/* One source for Tcl 8.6 and Tcl 9: 9 counts lengths in Tcl_Size, which may exceed int. */
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

namespace {

/* ---- command context and parameter block ---- */

Tcl_Interp* theInterp = nullptr;
int tclstatus = TCL_OK;
/* Result list of a command that returns data.  It becomes the interpreter result only in
 * returnclosingstatus; a command that fails before that leaves it here, and the reset frees
 * it.  Never hand it to the interpreter in any other way. */
Tcl_Obj* theRes = nullptr;

const char* sname = nullptr; /* borrowed from the Tcl object for the length of one command */
int sbase = 0;
int srange = 8192;
int sbase2 = 0;
int srange2 = 0;
int stype = 5;
int sendian = -1;
int scompression0 = 1;
int scompression1 = 1;
int slayout = 0;
int sdimen = 1;
int sinfonum = 1;
int stemp = 0;
const char* serrstring = nullptr;
/* Counts buffer of a read command (malloc).  A write hands the interface the bytes of its
 * byte array directly and never puts them here, so the reset may always free this. */
unsigned char* scounts = nullptr;
unsigned char* sccounts = nullptr; /* run-length buffer, always owned (malloc) */

/* Entry name of a listing.  A listing names entries by their path below the base directory,
 * so it is sized for a whole path rather than one file name; the interface refuses an entry
 * that would not fit instead of overrunning it. */
char svalue[KAP_ENTRY_NAME_MAX + 1];
/* Texts read by the string commands.  A stored text longer than 255 characters is read into
 * a buffer sized from its stored length instead (see readStringCommand). */
char sinformation[256];
char scalibration[256];

char VORNtclout[8192];
char errorbuf[32];

/* Puts every field of the block back to its Reset value and frees what the command owns. */
void clearsparameters() {
    sname = nullptr;
    sbase = 0;
    srange = 8192;
    sbase2 = 0;
    srange2 = 0;
    stype = 5;
    sendian = -1;
    scompression0 = 1;
    scompression1 = 1;
    slayout = 0;
    sdimen = 0;
    sinfonum = 0;
    stemp = 0;
    serrstring = nullptr;
    std::free(scounts);
    scounts = nullptr;
    std::free(sccounts);
    sccounts = nullptr;
    if (theRes != nullptr) {
        Tcl_IncrRefCount(theRes);
        Tcl_DecrRefCount(theRes);
        theRes = nullptr;
    }
    svalue[0] = '\0';
    sinformation[0] = '\0';
    scalibration[0] = '\0';
}

/* ---- result routines ---- */

/* The status the interface gives a call it refuses for its arguments; the commands give it
 * to what they refuse themselves before calling. */
constexpr uint32_t parameterInvalid = KAP_STATUS_STORE + (KAP_ERR_PARAMETER & 0xFFFFu);

/* Failing statuses are shown as bare lower-case hexadecimal; a negative status appears as its
 * 32-bit two's complement (0xffffffff for -1). */
const char* errorreport(uint32_t code) {
    std::snprintf(errorbuf, sizeof errorbuf, "0x%x", code);
    return errorbuf;
}

void returnerrorreport(const char* message) {
    Tcl_SetObjResult(theInterp, Tcl_NewStringObj(message, -1));
    tclstatus = TCL_ERROR;
}

/* Length of the well-formed UTF-8 sequence at p (at most n bytes); 0 where none begins. */
size_t utf8Length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    const size_t len = c >= 0xf0 && c <= 0xf4  ? 4
                       : c >= 0xe0 && c < 0xf0 ? 3
                       : c >= 0xc2 && c < 0xe0 ? 2
                                               : 0;
    bool ok = len > 0 && len <= n;
    for (size_t k = 1; ok && k < len; ++k)
        ok = (p[k] & 0xc0) == 0x80;
    if (ok && len == 3) ok = !(c == 0xe0 && p[1] < 0xa0) && !(c == 0xed && p[1] >= 0xa0);
    if (ok && len == 4) ok = !(c == 0xf0 && p[1] < 0x90) && !(c == 0xf4 && p[1] >= 0x90);
    return ok ? len : 0;
}

/* A text or name from a file, which may hold bytes that are no UTF-8.  Each such byte becomes
 * its Latin-1 character, as Tcl reads a stray byte anyway: handed over as it is, it would make
 * a value that compares unequal to those very characters and that a UTF-8 channel refuses to
 * write (Tcl 9 strictly).  A script gets the bytes back with `encoding convertto iso8859-1`. */
Tcl_Obj* newTextObj(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::string valid;
    size_t copied = 0; /* text before this is in valid */
    for (size_t i = 0; i < n;) {
        const size_t len = utf8Length(p + i, n - i);
        if (len != 0) {
            i += len;
            continue;
        }
        valid.append(text + copied, i - copied);
        valid += static_cast<char>(0xc0 | p[i] >> 6);
        valid += static_cast<char>(0x80 | (p[i] & 0x3f));
        copied = ++i;
    }
    if (copied == 0) return Tcl_NewStringObj(text, static_cast<Tcl_Size>(n));
    valid.append(text + copied, n - copied);
    return Tcl_NewStringObj(valid.data(), static_cast<Tcl_Size>(valid.size()));
}

/* A failing status: the result is the status in hexadecimal, and errorCode is
 * {SPECTRUM status message reason} so that scripts can trap on it and tell why.  The reason
 * is what the store said about this failure (the system's own text of a failed call, "File
 * exists but is not a spectrum", ...), or the message when it said nothing more; it goes to
 * errorInfo as well. */
void returnfailure(uint32_t code, const char* why = nullptr) {
    const char* hex = errorreport(code);
    Tcl_SetObjResult(theInterp, Tcl_NewStringObj(hex, -1));
    const char* message = KAPerrorMessage(static_cast<int32_t>(code));
    if (why == nullptr) why = errmsg;
    const bool said = why != nullptr && *why != '\0' && std::strcmp(why, message) != 0;
    const char* reason = said ? why : message;
    Tcl_SetErrorCode(theInterp, "SPECTRUM", hex, message, reason, static_cast<char*>(nullptr));
    if (said) {
        Tcl_AddErrorInfo(theInterp, "\n    (");
        Tcl_AddErrorInfo(theInterp, reason);
        Tcl_AddErrorInfo(theInterp, ")");
    }
    tclstatus = TCL_ERROR;
}

/* A call the command refuses itself, before or instead of the interface, as the interface
 * refuses bad parameters; why is the reason. */
void refuseParameter(const char* why) {
    returnfailure(parameterInvalid, why);
}

void returnstatus(uint32_t code) {
    if (code != 0) {
        returnfailure(code);
    } else {
        tclstatus = TCL_OK;
    }
}

void return1string(uint32_t code, const char* text) {
    if (code != 0) {
        returnfailure(code);
    } else {
        Tcl_SetObjResult(theInterp, newTextObj(text, std::strlen(text)));
        tclstatus = TCL_OK;
    }
}

void returnclosingstatus(int status) {
    if (status < 0) {
        Tcl_ResetResult(theInterp);
        returnfailure(static_cast<uint32_t>(status));
    } else {
        Tcl_SetObjResult(theInterp, theRes);
        theRes = nullptr; /* the interpreter owns it now */
        tclstatus = TCL_OK;
    }
}

void appendElement(const char* text) {
    Tcl_ListObjAppendElement(theInterp, theRes, Tcl_NewStringObj(text, -1));
}

void returnvalue(int value) {
    std::snprintf(VORNtclout, sizeof VORNtclout, "%d", value);
    appendElement(VORNtclout);
}

void returnnvalues(const int* values, int n) {
    size_t used = 0;
    VORNtclout[0] = '\0';
    for (int i = 0; i < n; i++) {
        int w =
            std::snprintf(VORNtclout + used, sizeof VORNtclout - used, i ? " %d" : "%d", values[i]);
        if (w < 0 || static_cast<size_t>(w) >= sizeof VORNtclout - used) break;
        used += static_cast<size_t>(w);
    }
    appendElement(VORNtclout);
}

/* Creates the empty result list of a command that returns data. */
void newResult() {
    theRes = Tcl_NewObj();
}

/* Parses one integer word into its field; on failure the result holds Tcl's message. */
bool getint(Tcl_Obj* word, int* field) {
    tclstatus = Tcl_GetIntFromObj(theInterp, word, field);
#if TCL_MAJOR_VERSION >= 9
    /* Tcl 9 says {TCL VALUE NUMBER} where 8.6 said {TCL VALUE INTEGER}; scripts trapping the
     * package's errors see the same code under both.  The message tells the case (the
     * return options would, but asking for them logs the error early). */
    if (tclstatus != TCL_OK &&
        std::strncmp(Tcl_GetStringResult(theInterp), "expected integer", 16) == 0)
        Tcl_SetErrorCode(theInterp, "TCL", "VALUE", "INTEGER", static_cast<char*>(nullptr));
#endif
    return tclstatus == TCL_OK;
}

/* Takes the spectrum name word.  Tcl keeps a NUL character as the bytes C0 80, which would
 * reach the file system as part of the name, so such a name is refused before anything is
 * created or listed. */
bool getname(Tcl_Obj* word) {
    sname = Tcl_GetString(word);
    if (std::strstr(sname, "\xC0\x80") == nullptr) return true;
    refuseParameter("Name holds a NUL character");
    return false;
}

/* The usage message, with Tcl's own errorCode for it. */
bool wrongArgs(const char* usage) {
    returnerrorreport(usage);
    Tcl_SetErrorCode(theInterp, "TCL", "WRONGARGS", static_cast<char*>(nullptr));
    return false;
}

/* How a read command delivers its window. */
enum class Delivery { Base64, RunLength, Text };

/* One ::Spectrum command: its name, its usage message, the body that runs it, and what the
 * body needs to tell this command from the others that share it.  Only the fields a body
 * reads are set; the table at the end of the file lists every command. */
struct Command {
    const char* name = nullptr;  /* full command name */
    const char* usage = nullptr; /* the "wrong # args" message, exactly */
    void (*body)(const Command& cmd, int objc, Tcl_Obj* const objv[]) = nullptr;
    bool twoD = false;                      /* reads, writes and fills of 2-D spectra */
    Delivery delivery = Delivery::Base64;   /* reads */
    int (*setter)(int) = nullptr;           /* Logging, Debug */
    int (*getter)(void) = nullptr;          /* Logging, Debug */
    int (*nameCall)(const char*) = nullptr; /* Delete, Zero */
    int (*stringWrite)(const char*, int, const char*) = nullptr; /* Write<kind> */
    int* number = nullptr;  /* string commands: the parameter the number word goes to */
    int kind = 0;           /* Read<kind>: the string kind */
    char* buffer = nullptr; /* Read<kind>: the first buffer tried, of size bytes */
    size_t size = 0;
};

/* The frame around every command body: the body reports through the result routines, and
 * the reset runs on every exit.  No C++ exception may cross into the interpreter.  The
 * command's table entry is its client data. */
int command(void* data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    const Command& cmd = *static_cast<const Command*>(data);
    theInterp = interp;
    tclstatus = TCL_OK;
    vornForgetText(); /* so that only this command's failure text reaches errorInfo */
    try {
        cmd.body(cmd, objc, objv);
    } catch (const std::bad_alloc&) {
        refuseParameter("Out of memory");
    } catch (...) {
        returnerrorreport("internal error");
    }
    clearsparameters();
    return tclstatus;
}

/* ---- error, logging and debug commands ---- */

void Error(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs(cmd.usage);
        return;
    }
    newResult();
    int code = 0;
    if (!getint(objv[1], &code)) return;
    serrstring = KAPerrorMessage(code);
    std::snprintf(VORNtclout, sizeof VORNtclout, "%s", serrstring);
    appendElement(VORNtclout);
    returnclosingstatus(0);
}

/* Logging and Debug differ only in the switch they reach. */
void switchCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc >= 3) {
        wrongArgs(cmd.usage);
    } else if (objc == 2) {
        if (!getint(objv[1], &stemp)) return;
        if (cmd.setter(stemp) != 0) returnstatus(VORNerrno);
    } else {
        newResult();
        stemp = cmd.getter();
        returnvalue(stemp);
        returnclosingstatus(0);
    }
}

/* ---- spectrum management commands ---- */

/* Bases, ranges and type codes go to the interface unchecked: the library decides what it
 * accepts. */
void New1D(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 4 && objc != 5) {
        wrongArgs(cmd.usage);
        return;
    }
    if (!getname(objv[1])) return;
    if (!getint(objv[2], &sbase) || !getint(objv[3], &srange)) return;
    if (objc == 5 && !getint(objv[4], &stype)) return;
    if (KAPcreate1dSpectrum(sname, sbase, srange, slayout, stype) != 0) returnstatus(VORNerrno);
}

void New2D(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 6 && objc != 7) {
        wrongArgs(cmd.usage);
        return;
    }
    if (!getname(objv[1])) return;
    if (!getint(objv[2], &sbase) || !getint(objv[3], &srange) || !getint(objv[4], &sbase2) ||
        !getint(objv[5], &srange2))
        return;
    if (objc == 7 && !getint(objv[6], &stype)) return;
    if (KAPcreate2dSpectrum(sname, sbase, srange, sbase2, srange2, slayout, stype) != 0)
        returnstatus(VORNerrno);
}

/* Delete and Zero: the name, one interface call and an empty result. */
void nameCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs(cmd.usage);
        return;
    }
    if (!getname(objv[1])) return;
    if (cmd.nameCall(sname) != 0) returnstatus(VORNerrno);
}

void Details(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs(cmd.usage);
        return;
    }
    newResult();
    if (!getname(objv[1])) return;
    int dimensions = 0;
    int bases[8] = {0};
    int ranges[8] = {0};
    int layouts[2] = {0};
    int types[2] = {0};
    if (KAPinquireSpectrum(sname, &dimensions, bases, ranges, layouts, types) != 0) {
        returnstatus(VORNerrno);
        return;
    }
    returnvalue(dimensions);
    returnnvalues(bases, dimensions);
    returnnvalues(ranges, dimensions);
    returnnvalues(layouts, 2);
    returnnvalues(types, 2);
    returnclosingstatus(0);
}

void Endianness(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs(cmd.usage);
        return;
    }
    newResult();
    if (!getname(objv[1])) return;
    if (KAPinquireEndianness(sname, &sendian) != 0) {
        returnstatus(VORNerrno);
        return;
    }
    returnvalue(sendian);
    returnclosingstatus(0);
}

/* ---- data read commands ---- */

constexpr size_t base64Length(size_t n) {
    return VORN_BASE64_LENGTH(n);
}

/* Largest input whose Base64 text still fits in one Tcl value of the interpreter built for:
 * 2 GiB of text under Tcl 8.6 (and a 32-bit Tcl 9), as much as memory holds under Tcl 9. */
constexpr size_t base64MaxInput = size_t(TCL_SIZE_MAX) / 4 * 3;

/* Appends the Base64 text of n bytes to theRes as one element; nothing without a buffer.
 * The text is written straight into the new value's own string, with no copy.  n must not
 * exceed base64MaxInput (the read commands refuse larger windows before reading).  False,
 * with the result set, when Tcl has no memory for the text: under Tcl 9 a window may be as
 * large as memory, and Tcl would end the process rather than fail the command. */
bool returnbase64data(const unsigned char* bytes, size_t n) {
    if (bytes == nullptr) return true;
    Tcl_Obj* text = Tcl_NewObj();
    size_t length = base64Length(n);
    if (length > 0) {
        if (!Tcl_AttemptSetObjLength(text, static_cast<Tcl_Size>(length))) {
            Tcl_IncrRefCount(text);
            Tcl_DecrRefCount(text);
            refuseParameter("Out of memory");
            return false;
        }
        vornBase64Encode(bytes, n, Tcl_GetString(text));
    }
    Tcl_ListObjAppendElement(theInterp, theRes, text);
    return true;
}

/* Number values of one element type, as the text form prints them. */
Tcl_Obj* newCount(uint8_t v) {
    return Tcl_NewIntObj(v);
}
Tcl_Obj* newCount(int8_t v) {
    return Tcl_NewIntObj(v);
}
Tcl_Obj* newCount(uint16_t v) {
    return Tcl_NewIntObj(v);
}
Tcl_Obj* newCount(int16_t v) {
    return Tcl_NewIntObj(v);
}
Tcl_Obj* newCount(uint32_t v) {
    return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v));
}
Tcl_Obj* newCount(int32_t v) {
    return Tcl_NewIntObj(v);
}
Tcl_Obj* newCount(float v) {
    /* "%g", not Tcl's own double format: 1e+10 must print as 1e+10. */
    int w = std::snprintf(VORNtclout, sizeof VORNtclout, "%g", static_cast<double>(v));
    return Tcl_NewStringObj(VORNtclout, w);
}

/* Makes theRes a list of n counts of type T, each count its own element.  Spectra repeat
 * values heavily (long runs of zeros, flat backgrounds), so a small cache of recently made
 * values lets repeated counts share one Tcl value instead of each making its own.  The list
 * is made with room for every element and filled in place a chunk at a time: an array of
 * all the values built first and then copied would hold a second pointer per count at the
 * peak, and appending one element per call costs more than the values themselves.  Counts
 * of a byte-reversed file are reversed one by one as they are read (swap). */
template <typename T> void appendCounts(const unsigned char* counts, size_t n, bool swap) {
    constexpr unsigned cacheBits = 10;
    constexpr size_t chunkSize = 1024;
    struct Slot {
        uint32_t key;
        Tcl_Obj* value;
    };
    std::vector<Slot> cache(1u << cacheBits, Slot{0, nullptr});
    Tcl_IncrRefCount(theRes);
    Tcl_DecrRefCount(theRes);
    theRes = Tcl_NewListObj(static_cast<Tcl_Size>(n), nullptr);
    /* A value replaced in the cache while it waits here still has no reference: nothing
     * frees it before the chunk enters the list. */
    Tcl_Obj* chunk[chunkSize];
    size_t waiting = 0;
    Tcl_Size length = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t key = 0;
        std::memcpy(&key, counts + i * sizeof(T), sizeof(T));
        if (swap)
            key = sizeof(T) == 4   ? __builtin_bswap32(key)
                  : sizeof(T) == 2 ? __builtin_bswap16(static_cast<uint16_t>(key))
                                   : key;
        Slot& slot = cache[(key * 0x9E3779B1u) >> (32 - cacheBits)];
        if (slot.value == nullptr || slot.key != key) {
            T v;
            std::memcpy(&v, &key, sizeof(T));
            slot = Slot{key, newCount(v)};
        }
        chunk[waiting++] = slot.value;
        if (waiting == chunkSize || i + 1 == n) {
            Tcl_ListObjReplace(theInterp, theRes, length, 0, static_cast<Tcl_Size>(waiting), chunk);
            length += static_cast<Tcl_Size>(waiting);
            waiting = 0;
        }
    }
}

/* Makes theRes the list of n counts of the given type code (host order unless swap); a code
 * outside 0 to 6 is read as signed 32-bit. */
void returntextdata(const unsigned char* counts, size_t n, int type, bool swap) {
    if (n == 0) return;
    vornfmt::visitType(type,
                       [&](auto t) { appendCounts<typename decltype(t)::type>(counts, n, swap); });
}

/* Run-length encodes n bytes into sccounts; false (with the result set) when memory runs
 * out. */
bool encodeRunLength(const unsigned char* bytes, size_t n, unsigned* encoded) {
    sccounts = static_cast<unsigned char*>(std::malloc(RLE_MAX_ENCODED(n)));
    if (sccounts == nullptr) {
        refuseParameter("Out of memory");
        return false;
    }
    *encoded = RLE_Compress(bytes, sccounts, static_cast<unsigned>(n));
    return true;
}

/* Sets the interface's default compressions to {c1, c2, 1, 1, 1, 1, 1, 1}. */
int doCompressions(int c1, int c2) {
    const int table[8] = {c1, c2, 0, 0, 0, 0, 0, 0};
    return KAPsetDefaultCompression(table);
}

/* Delivers an uncompressed read of the stored element type straight from the counts in the
 * mapping, with no copy: the Base64 forms want the file's byte order, which is how the counts
 * lie there, and the text form reverses each count as it reads it.  False when the store
 * declines the view (another type, a window that is not one run of bytes, or any failure);
 * the read then goes the ordinary way and reports what is wrong. */
bool deliverFromMapping(bool twoD, Delivery delivery) {
    const int32_t bases[2] = {sbase, sbase2};
    const int32_t ranges[2] = {srange, srange2};
    SpectrumView view;
    if (!vornViewWindow(sname, 1, twoD ? 2 : 1, bases, ranges, stype, &view)) return false;
    const unsigned char* counts = reinterpret_cast<const unsigned char*>(view.counts);
    switch (delivery) {
    case Delivery::Base64:
        if (!returnbase64data(counts, view.bytes)) return true;
        break;
    case Delivery::Text:
        returntextdata(counts, view.bytes / static_cast<size_t>(vornfmt::elemSize(stype)), stype,
                       view.native == 0);
        break;
    case Delivery::RunLength: {
        unsigned encoded = 0;
        if (!encodeRunLength(counts, view.bytes, &encoded) || !returnbase64data(sccounts, encoded))
            return true;
        break;
    }
    }
    returnclosingstatus(0);
    return true;
}

/* Largest run-length text: it must fit in one Tcl value, and the encoder counts in unsigned. */
constexpr size_t runLengthMaxEncoded = base64MaxInput < UINT_MAX ? base64MaxInput : UINT_MAX;

/* Largest number of elements a text read delivers: one Tcl list holds at most this many. */
constexpr size_t textMaxElements = size_t(TCL_SIZE_MAX) / sizeof(Tcl_Obj*) / 2;

/*
 * The five read commands.  Their lengths must agree with what the interface delivers, and
 * the interface compresses by its default compressions, not by the command's words.  So a
 * read given compressions sets the defaults first, and a read given none takes its factors
 * from the defaults as they stand (an earlier read or ::Spectrum::Compressions may have left
 * them above 1), exactly as the interface will apply them.
 */
/* The words of a read, parsed into the parameter block, and the compression factors the
 * interface will apply (at least 1; the second 1 for a 1-D read).  False once the result
 * holds what is wrong. */
bool parseRead(const Command& cmd, int objc, Tcl_Obj* const objv[], int* c1, int* c2) {
    const bool twoD = cmd.twoD;
    const int compressionWords = twoD ? 2 : 1;
    const int minWords = twoD ? 6 : 4;
    if (objc != minWords && objc != minWords + compressionWords &&
        objc != minWords + compressionWords + 1)
        return wrongArgs(cmd.usage);
    newResult();
    if (!getname(objv[1])) return false;
    if (!getint(objv[2], &sbase) || !getint(objv[3], &srange)) return false;
    if (twoD && (!getint(objv[4], &sbase2) || !getint(objv[5], &srange2))) return false;
    if (objc > minWords) {
        if (!getint(objv[minWords], &scompression0)) return false;
        if (twoD && !getint(objv[minWords + 1], &scompression1)) return false;
        doCompressions(scompression0, scompression1);
        *c1 = scompression0;
        *c2 = scompression1;
    } else {
        int defaults[8];
        KAPgetDefaultCompression(defaults);
        *c1 = defaults[0];
        *c2 = defaults[1];
    }
    if (objc == minWords + compressionWords + 1 && !getint(objv[objc - 1], &stype)) return false;
    *c1 = *c1 < 1 ? 1 : *c1;
    *c2 = twoD && *c2 >= 1 ? *c2 : 1;
    return true;
}

/* Refuses, before anything is allocated, a type outside 0 to 6 (no element size), and then
 * whatever the read itself would refuse, in its order: no such spectrum, no counts, a
 * spectrum of the other number of dimensions, a window outside it.  A buffer is sized from
 * the window only once the spectrum can hold it, so that a huge window fails as a bad
 * parameter instead of as an allocation. */
bool windowReadable(bool twoD) {
    if (!vornfmt::validType(stype)) {
        refuseParameter("Type out of range");
        return false;
    }
    const int bases[2] = {sbase, sbase2}, ranges[2] = {srange, srange2};
    if (KAPcheckReadWindow(sname, twoD ? 2 : 1, bases, ranges) != 0) {
        returnstatus(VORNerrno);
        return false;
    }
    return true;
}

/* Reads elements counts of size bytes into scounts through the interface, in the byte
 * order the delivery wants: uncompressed reads arrive in the file's byte order, compressed
 * ones in host order; the Base64 forms always deliver the file's order, the text form
 * host-order numbers.  False once the result holds the failure. */
bool readCounts(bool twoD, Delivery delivery, bool compressed, size_t elements, size_t size) {
    /* The interface counts elements in 32 bits (a limit Tcl 8.6's own keeps the windows below);
     * a larger window is refused before its buffer is made. */
    if (elements > size_t(INT32_MAX)) {
        refuseParameter("Window too large");
        return false;
    }
    /* Sized by the elements delivered, not the window: a compressed read delivers a block
     * maximum per block.  Cleared, so that whatever the library does not deliver never
     * reaches Tcl as stale heap contents. */
    scounts = static_cast<unsigned char*>(std::calloc(elements, size));
    if (scounts == nullptr) {
        refuseParameter("Out of memory");
        return false;
    }
    int result = twoD ? KAPread2dSpectrum(sname, sbase, srange, sbase2, srange2, scounts, stype)
                      : KAPread1dSpectrum(sname, sbase, srange, scounts, stype);
    if (result < 0) {
        returnstatus(VORNerrno);
        return false;
    }
    KAPinquireEndianness(sname, &sendian);
    const bool reverse = sendian != 1 && (delivery == Delivery::Text ? !compressed : compressed);
    if (reverse)
        byte_swap_buffer(scounts, static_cast<int32_t>(elements), static_cast<int32_t>(size));
    return true;
}

/* Turns the counts in scounts into the result in the command's encoding. */
void deliverCounts(Delivery delivery, size_t elements, size_t bytes) {
    switch (delivery) {
    case Delivery::Base64:
        if (!returnbase64data(scounts, bytes)) return;
        break;
    case Delivery::Text:
        returntextdata(scounts, elements, stype, false);
        break;
    case Delivery::RunLength: {
        unsigned encoded = 0;
        if (!encodeRunLength(scounts, bytes, &encoded)) return;
        /* The counts are not needed once encoded; freed before the text is made. */
        std::free(scounts);
        scounts = nullptr;
        if (!returnbase64data(sccounts, encoded)) return;
        break;
    }
    }
    returnclosingstatus(0);
}

void readCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    const bool twoD = cmd.twoD;
    const Delivery delivery = cmd.delivery;
    int c1 = 1, c2 = 1;
    if (!parseRead(cmd, objc, objv, &c1, &c2) || !windowReadable(twoD)) return;
    const size_t size = static_cast<size_t>(vornfmt::elemSize(stype));
    const size_t elements = twoD ? size_t(srange / c1) * size_t(srange2 / c2) : size_t(srange / c1);
    const bool compressed = c1 != 1 || c2 != 1;
    const size_t bytes = elements * size;
    /* The delivered text must fit in one Tcl value. */
    if ((delivery == Delivery::Text && elements > textMaxElements) ||
        (delivery == Delivery::Base64 && bytes > base64MaxInput) ||
        (delivery == Delivery::RunLength && RLE_MAX_ENCODED(bytes) > runLengthMaxEncoded)) {
        refuseParameter("Window too large for one Tcl value");
        return;
    }
    if (!compressed && deliverFromMapping(twoD, delivery)) return;
    if (readCounts(twoD, delivery, compressed, elements, size))
        deliverCounts(delivery, elements, bytes);
}

void Compressions(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 3) {
        wrongArgs(cmd.usage);
        return;
    }
    int c1 = 1, c2 = 1;
    if (!getint(objv[1], &c1) || !getint(objv[2], &c2)) return;
    if (doCompressions(c1, c2) != 0) returnstatus(VORNerrno);
}

/* ---- data write commands ---- */

/*
 * Write1D and Write2D.  The library borrows the byte array's bytes for the call and only
 * reads them, so the script's value never changes.  A byte array shorter than the window
 * is refused before anything is written.
 */
void writeCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    const bool twoD = cmd.twoD;
    if (objc != (twoD ? 9 : 7)) {
        wrongArgs(cmd.usage);
        return;
    }
    if (!getname(objv[1])) return;
    if (!getint(objv[2], &sbase) || !getint(objv[3], &srange)) return;
    if (twoD && (!getint(objv[4], &sbase2) || !getint(objv[5], &srange2))) return;
    const int next = twoD ? 6 : 4;
    if (!getint(objv[next + 1], &stype) || !getint(objv[next + 2], &sendian)) return;
    /* Fetched after the integer words: parsing a word that is the same value as the counts
     * would discard the byte array under our feet. */
    Tcl_Size length = 0;
#if TCL_MAJOR_VERSION >= 9
    /* Tcl 9 no longer keeps the low 8 bits of a character above U+00FF: such a value is no
     * byte array, and storing anything from it would lose counts unseen. */
    const unsigned char* bytes = Tcl_GetBytesFromObj(nullptr, objv[next], &length);
#else
    const unsigned char* bytes = Tcl_GetByteArrayFromObj(objv[next], &length);
#endif
    if (sendian != 0) sendian = 1;

    if (!vornfmt::validType(stype) || srange <= 0 || (twoD && srange2 <= 0)) {
        refuseParameter(vornfmt::validType(stype) ? "Invalid range value" : "Type out of range");
        return;
    }
    if (bytes == nullptr) {
        refuseParameter("Counts hold a character above U+00FF: no byte array");
        return;
    }
    const unsigned long long window = static_cast<unsigned long long>(srange) *
                                      static_cast<unsigned long long>(twoD ? srange2 : 1) *
                                      static_cast<unsigned long long>(vornfmt::elemSize(stype));
    if (window > static_cast<unsigned long long>(length)) {
        refuseParameter("Byte array shorter than the window");
        return;
    }
    const int typeWord = sendian * 0x100 + stype;
    int result = twoD ? KAPwrite2dSpectrum(sname, sbase, srange, sbase2, srange2, bytes, typeWord)
                      : KAPwrite1dSpectrum(sname, sbase, srange, bytes, typeWord);
    if (result != 0) returnstatus(VORNerrno);
}

/* ---- string and name commands ---- */

/* The write commands report a failed write like the reads do: a failure that read as success
 * would silently lose the caller's text. */
void writeStringCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc != 4) {
        wrongArgs(cmd.usage);
        return;
    }
    if (!getname(objv[1])) return;
    if (!getint(objv[2], cmd.number)) return;
    if (cmd.stringWrite(sname, *cmd.number, Tcl_GetString(objv[3])) != 0) returnstatus(KAPerrno);
}

/* Reads into the command's 256-byte buffer; a longer stored text is read again into a buffer
 * sized from its stored length, so no text is cut and no buffer overrun. */
void readStringCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    int* const number = cmd.number;
    char* const buffer = cmd.buffer;
    const size_t size = cmd.size;
    const int kind = cmd.kind;
    if (objc != 3) {
        wrongArgs(cmd.usage);
        return;
    }
    if (!getname(objv[1])) return;
    if (!getint(objv[2], number)) return;
    unsigned length = 0;
    int r = KAPreadString(sname, kind, *number, buffer, size, &length);
    if (r != 0 && KAPerrno == KAP_STATUS_STORE + (KAP_ERR_COUNT_TOO_SMALL & 0xFFFF) &&
        length >= size) {
        std::vector<char> large(static_cast<size_t>(length) + 1);
        r = KAPreadString(sname, kind, *number, large.data(), large.size(), &length);
        if (r == 0) {
            return1string(0, large.data());
            return;
        }
    }
    return1string(r != 0 ? KAPerrno : 0, buffer);
}

/* One listing line: the kind and the quoted entry name.  A quote or backslash in the name is
 * escaped so that every line stays a two-element list whatever the file is called. */
void appendListingLine(int kind, const char* entry) {
    std::string line = std::to_string(kind) + " \"";
    for (const char* c = entry; *c != '\0'; c++) {
        if (*c == '"' || *c == '\\') line += '\\';
        line += *c;
    }
    line += '"';
    Tcl_ListObjAppendElement(theInterp, theRes, newTextObj(line.data(), line.size()));
}

/* Words after the name are ignored. */
void Names(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    if (objc < 2) {
        wrongArgs(cmd.usage);
        return;
    }
    newResult();
    if (!getname(objv[1])) return;
    int r = KAPinquireDirectorySized(sname, svalue, sizeof svalue);
    if (r < 0) {
        returnstatus(VORNerrno);
        return;
    }
    while (r > 0) {
        appendListingLine(r, svalue);
        r = KAPinquireDirectoryMoreSized(svalue, sizeof svalue);
    }
    if (r < 0) {
        returnstatus(VORNerrno);
        return;
    }
    returnclosingstatus(0);
}

/* ---- fill commands ---- */

/* The channel numbers of a list word; on failure the result holds Tcl's message. */
bool getChannels(Tcl_Obj* word, std::vector<int32_t>& channels) {
    Tcl_Size n = 0;
    Tcl_Obj** items = nullptr;
    tclstatus = Tcl_ListObjGetElements(theInterp, word, &n, &items);
    if (tclstatus != TCL_OK) return false;
    channels.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < channels.size(); i++) {
        int c = 0;
        if (!getint(items[i], &c)) return false;
        channels[i] = c;
    }
    return true;
}

/*
 * Fill1D name channels / Fill2D name channels1 channels2: adds 1 to each channel (or pair)
 * through a shared fill handle and returns how many fell outside the spectrum.  Every word
 * is parsed and checked before the spectrum is touched, so bad input writes nothing.
 */
void fillCommand(const Command& cmd, int objc, Tcl_Obj* const objv[]) {
    const bool twoD = cmd.twoD;
    if (objc != (twoD ? 4 : 3)) {
        wrongArgs(cmd.usage);
        return;
    }
    sname = Tcl_GetString(objv[1]);
    std::vector<int32_t> first, second;
    if (!getChannels(objv[2], first) || (twoD && !getChannels(objv[3], second))) return;
    if (twoD && first.size() != second.size()) {
        refuseParameter("Channel lists of different lengths");
        return;
    }
    /* A fill of the other dimensionality is refused before the attach gives the spectrum
     * counts. */
    int bases[8], ranges[8], layouts[2], types[2];
    if (KAPinquireSpectrum(sname, &sdimen, bases, ranges, layouts, types) != 0) {
        returnstatus(VORNerrno);
        return;
    }
    if (sdimen != (twoD ? 2 : 1)) {
        refuseParameter("Spectrum of another number of dimensions");
        return;
    }
    KAPfill* fill = KAPattachSpectrum(sname, KAP_FILL_SHARED);
    if (fill == nullptr) {
        returnstatus(VORNerrno);
        return;
    }
    int r = twoD ? KAPfill2dSpectrum(fill, first.data(), second.data(), first.size())
                 : KAPfill1dSpectrum(fill, first.data(), first.size());
    uint64_t outside = 0;
    KAPinquireFill(fill, &outside, nullptr);
    const uint32_t status = VORNerrno;
    KAPdetachSpectrum(fill);
    if (r != 0) {
        returnstatus(status);
        return;
    }
    Tcl_SetObjResult(theInterp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(outside)));
}

/* Table entries of the commands that share a body. */
Command plain(const char* name, const char* usage,
              void (*body)(const Command&, int, Tcl_Obj* const[])) {
    Command c;
    c.name = name;
    c.usage = usage;
    c.body = body;
    return c;
}
Command sized(const char* name, const char* usage,
              void (*body)(const Command&, int, Tcl_Obj* const[]), bool twoD) {
    Command c = plain(name, usage, body);
    c.twoD = twoD;
    return c;
}
Command reader(const char* name, const char* usage, bool twoD, Delivery delivery) {
    Command c = sized(name, usage, readCommand, twoD);
    c.delivery = delivery;
    return c;
}
Command toggle(const char* name, const char* usage, int (*setter)(int), int (*getter)(void)) {
    Command c = plain(name, usage, switchCommand);
    c.setter = setter;
    c.getter = getter;
    return c;
}
Command byName(const char* name, const char* usage, int (*call)(const char*)) {
    Command c = plain(name, usage, nameCommand);
    c.nameCall = call;
    return c;
}
Command stringWriter(const char* name, const char* usage, int* number,
                     int (*write)(const char*, int, const char*)) {
    Command c = plain(name, usage, writeStringCommand);
    c.number = number;
    c.stringWrite = write;
    return c;
}
Command stringReader(const char* name, const char* usage, int* number, int kind, char* buffer,
                     size_t size) {
    Command c = plain(name, usage, readStringCommand);
    c.number = number;
    c.kind = kind;
    c.buffer = buffer;
    c.size = size;
    return c;
}

/* ---- the rules pictures share: calibrations, ticks, colours ----
 *
 * These commands keep nothing between calls and touch no parameter block: each parses its
 * words, asks the library and sets its result. */

int usage(Tcl_Interp* interp, const char* text) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"%s\"", text));
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", static_cast<char*>(nullptr));
    return TCL_ERROR;
}

/* Calibration name dimension: the coefficients c0 c1 ... of the dimension's calibration text,
 * {} without one, an error for a text the grammar refuses. */
int CalibrationCmd(void*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 3) return usage(interp, "Calibration name dimension");
    int dimension;
    if (Tcl_GetIntFromObj(interp, objv[2], &dimension) != TCL_OK) return TCL_ERROR;
    const char* name = Tcl_GetString(objv[1]);
    std::vector<char> text(256);
    for (;;) {
        unsigned length = 0;
        if (KAPreadString(name, KAP_STRING_CALIBRATION, dimension, text.data(), text.size(),
                          &length) == 0)
            break;
        if (KAPerrno != KAP_STATUS_COUNT_TOO_SMALL || length + 1 <= text.size() ||
            length >= (1u << 20)) {
            Tcl_SetObjResult(interp,
                             Tcl_ObjPrintf("%s: %s", KAPerrorMessage(KAPerrno), KAPerrorReason()));
            return TCL_ERROR;
        }
        text.resize(size_t(length) + 1);
    }
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    if (text[0] == '\0') {
        Tcl_SetObjResult(interp, list);
        return TCL_OK;
    }
    double c[KAP_CALIBRATION_MAX];
    const int n = KAPparseCalibration(text.data(), c, KAP_CALIBRATION_MAX);
    if (n < 1) {
        Tcl_DecrRefCount(list);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("calibration %d of %s is no \"poly c0 c1 ...\": %s",
                                               dimension, name, text.data()));
        Tcl_SetErrorCode(interp, "VORN", "CALIBRATION", static_cast<char*>(nullptr));
        return TCL_ERROR;
    }
    for (int i = 0; i < n; ++i)
        Tcl_ListObjAppendElement(interp, list, Tcl_NewDoubleObj(c[i]));
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* Coefficients as doubles, at most KAP_CALIBRATION_MAX of them. */
bool coefficientsOf(Tcl_Interp* interp, Tcl_Obj* obj, std::vector<double>& c) {
    Tcl_Size n;
    Tcl_Obj** words;
    if (Tcl_ListObjGetElements(interp, obj, &n, &words) != TCL_OK) return false;
    if (n > KAP_CALIBRATION_MAX) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("more than %d coefficients", KAP_CALIBRATION_MAX));
        return false;
    }
    c.resize(size_t(n));
    for (Tcl_Size i = 0; i < n; ++i)
        if (Tcl_GetDoubleFromObj(interp, words[i], &c[size_t(i)]) != TCL_OK) return false;
    return true;
}

Tcl_Obj* tickLabel(double value, double step) {
    char buffer[64];
    return Tcl_NewStringObj(KAPformatTick(value, step, buffer, sizeof buffer) >= 0 ? buffer : "",
                            -1);
}

/* Energy coefficients channel: the energy of a (possibly fractional) channel number. */
int EnergyCmd(void*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 3) return usage(interp, "Energy coefficients channel");
    std::vector<double> c;
    double channel;
    if (!coefficientsOf(interp, objv[1], c) ||
        Tcl_GetDoubleFromObj(interp, objv[2], &channel) != TCL_OK)
        return TCL_ERROR;
    Tcl_SetObjResult(interp,
                     Tcl_NewDoubleObj(KAPcalibrationEnergy(c.data(), int(c.size()), channel)));
    return TCL_OK;
}

/* AxisTicks lo hi want ?coefficients?: {position label} pairs along an axis of coordinates
 * [lo, hi), channel k covering [k, k + 1); with coefficients, round energies. */
int AxisTicksCmd(void*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 4 && objc != 5) return usage(interp, "AxisTicks lo hi want ?coefficients?");
    double lo, hi;
    int want;
    std::vector<double> c;
    if (Tcl_GetDoubleFromObj(interp, objv[1], &lo) != TCL_OK ||
        Tcl_GetDoubleFromObj(interp, objv[2], &hi) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[3], &want) != TCL_OK ||
        (objc == 5 && !coefficientsOf(interp, objv[4], c)))
        return TCL_ERROR;
    double at[KAP_TICKS_MAX], values[KAP_TICKS_MAX], step;
    const int n = KAPaxisTicks(lo, hi, want, c.data(), int(c.size()), at, values, &step);
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < n; ++i) {
        Tcl_Obj* pair[2] = {Tcl_NewDoubleObj(at[i]), tickLabel(values[i], step)};
        Tcl_ListObjAppendElement(interp, list, Tcl_NewListObj(2, pair));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* CountTicks minimum maximum smallestPositive log: {lo hi {{value label} ...}}, the count
 * axis's extent and its ticks. */
int CountTicksCmd(void*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 5) return usage(interp, "CountTicks minimum maximum smallestPositive log");
    double minimum, maximum, smallest;
    int log;
    if (Tcl_GetDoubleFromObj(interp, objv[1], &minimum) != TCL_OK ||
        Tcl_GetDoubleFromObj(interp, objv[2], &maximum) != TCL_OK ||
        Tcl_GetDoubleFromObj(interp, objv[3], &smallest) != TCL_OK ||
        Tcl_GetBooleanFromObj(interp, objv[4], &log) != TCL_OK)
        return TCL_ERROR;
    double values[KAP_TICKS_MAX], lo, hi, step;
    const int n = KAPcountTicks(minimum, maximum, smallest, log, values, &lo, &hi, &step);
    Tcl_Obj* ticks = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < n; ++i) {
        Tcl_Obj* pair[2] = {Tcl_NewDoubleObj(values[i]), tickLabel(values[i], step)};
        Tcl_ListObjAppendElement(interp, ticks, Tcl_NewListObj(2, pair));
    }
    Tcl_Obj* out[3] = {Tcl_NewDoubleObj(lo), Tcl_NewDoubleObj(hi), ticks};
    Tcl_SetObjResult(interp, Tcl_NewListObj(3, out));
    return TCL_OK;
}

/* MapColour t: the colour maps' colour at t in [0, 1] as #rrggbb. */
int MapColourCmd(void*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) return usage(interp, "MapColour t");
    double t, rgb[3];
    if (Tcl_GetDoubleFromObj(interp, objv[1], &t) != TCL_OK) return TCL_ERROR;
    KAPmapColour(t, rgb);
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("#%02x%02x%02x", int(std::lround(rgb[0] * 255)),
                                   int(std::lround(rgb[1] * 255)), int(std::lround(rgb[2] * 255))));
    return TCL_OK;
}

} // namespace

extern "C" VORN_EXPORT int Varavodededor_Init(Tcl_Interp* interp) {
#if TCL_MAJOR_VERSION >= 9
    if (Tcl_InitStubs(interp, "9.0", 0) == nullptr) return TCL_ERROR;
    if (Tcl_PkgRequire(interp, "Tcl", "9.0", 0) == nullptr) return TCL_ERROR;
#else
    if (Tcl_InitStubs(interp, "8.0", 0) == nullptr) return TCL_ERROR;
    Tcl_PkgRequire(interp, "Tcl", "8.5", 0);
#endif
    if (Tcl_PkgProvide(interp, "VaraVodEdedor", "1.0") != TCL_OK) return TCL_ERROR;

    /* Registration order is part of the package's interface; keep it. */
    static const Command commands[] = {
        toggle("::Spectrum::Debug", "wrong # args: should be \"Debug ?flags?\"",
               KAPsetSpectrumDebug, KAPgetSpectrumDebug),
        toggle("::Spectrum::Logging", "wrong # args: should be \"Logging ?value?\"",
               KAPsetSpectrumLogging, KAPgetSpectrumLogging),
        plain("::Spectrum::New1D", "wrong # args: should be \"New1D name base range [type]\"",
              New1D),
        plain("::Spectrum::New2D",
              "wrong # args: should be \"New2D name base1 range1 base2 range2 [type]\"", New2D),
        byName("::Spectrum::Delete", "wrong # args: should be \"Delete name\"", KAPdeleteSpectrum),
        byName("::Spectrum::Zero", "wrong # args: should be \"Zero name\"", KAPzeroSpectrum),
        plain("::Spectrum::Endianness", "wrong # args: should be \"Endianness name\"", Endianness),
        reader("::Spectrum::Read1DR",
               "wrong # args: should be \"Read1DR name base range [compression] [type]\"", false,
               Delivery::RunLength),
        reader("::Spectrum::Read1D",
               "wrong # args: should be \"Read1D name base range [compression] [type]\"", false,
               Delivery::Base64),
        reader("::Spectrum::Read1DText",
               "wrong # args: should be \"Read1DText name base range [compression] [type]\"", false,
               Delivery::Text),
        reader("::Spectrum::Read2D",
               "wrong # args: should be \"Read2D name base1 range1 base2 range2 "
               "[compression1 compression2] [type]\"",
               true, Delivery::Base64),
        reader("::Spectrum::Read2DText",
               "wrong # args: should be \"Read2DText name base1 range1 base2 range2 "
               "[compression1 compression2] [type]\"",
               true, Delivery::Text),
        sized("::Spectrum::Write1D",
              "wrong # args: should be \"Write1D name base range counts type endian\"",
              writeCommand, false),
        sized("::Spectrum::Write2D",
              "wrong # args: should be \"Write2D name base1 range1 base2 range2 counts type "
              "endian\"",
              writeCommand, true),
        plain("::Spectrum::Details", "wrong # args: should be \"Details name\"", Details),
        plain("::Spectrum::Compressions",
              "wrong # args: should be \"Compressions compression1 compression2\"", Compressions),
        plain("::Spectrum::Error", "wrong # args: should be \"Error error_number\"", Error),
        plain("::Spectrum::Names", "wrong # args: should be \"Names name\"", Names),
        stringReader("::Spectrum::ReadInformation",
                     "wrong # args: should be \"ReadInformation name infonum\"", &sinfonum,
                     KAP_STRING_INFORMATION, sinformation, sizeof sinformation),
        stringWriter("::Spectrum::WriteInformation",
                     "wrong # args: should be \"WriteInformation name infonum data\"", &sinfonum,
                     KAPwriteInformation),
        stringReader("::Spectrum::ReadCalibration",
                     "wrong # args: should be \"ReadCalibration name dimension\"", &sdimen,
                     KAP_STRING_CALIBRATION, scalibration, sizeof scalibration),
        stringWriter("::Spectrum::WriteCalibration",
                     "wrong # args: should be \"WriteCalibration name infonum data\"", &sdimen,
                     KAPwriteCalibration),
        stringReader("::Spectrum::ReadAnnotation",
                     "wrong # args: should be \"ReadAnnotation name dimension\"", &sdimen,
                     KAP_STRING_ANNOTATION, sinformation, sizeof sinformation),
        stringWriter("::Spectrum::WriteAnnotation",
                     "wrong # args: should be \"WriteAnnotation name dimension data\"", &sdimen,
                     KAPwriteAnnotation),
        stringReader("::Spectrum::ReadEfficiency",
                     "wrong # args: should be \"ReadEfficiency name number\"", &sinfonum,
                     KAP_STRING_EFFICIENCY, sinformation, sizeof sinformation),
        stringWriter("::Spectrum::WriteEfficiency",
                     "wrong # args: should be \"WriteEfficiency name dimension data\"", &sdimen,
                     KAPwriteEfficiency),
        sized("::Spectrum::Fill1D", "wrong # args: should be \"Fill1D name channels\"", fillCommand,
              false),
        sized("::Spectrum::Fill2D", "wrong # args: should be \"Fill2D name channels1 channels2\"",
              fillCommand, true),
        // LockTimeout ?milliseconds?: how long a change waits for another process's lock.
        toggle("::Spectrum::LockTimeout", "wrong # args: should be \"LockTimeout ?milliseconds?\"",
               KAPsetLockTimeout, KAPinquireLockTimeout),
    };
    for (const Command& c : commands)
        Tcl_CreateObjCommand(interp, c.name, command, const_cast<Command*>(&c), nullptr);
    static const struct {
        const char* name;
        Tcl_ObjCmdProc* proc;
    } rules[] = {{"::Spectrum::Calibration", CalibrationCmd},
                 {"::Spectrum::Energy", EnergyCmd},
                 {"::Spectrum::AxisTicks", AxisTicksCmd},
                 {"::Spectrum::CountTicks", CountTicksCmd},
                 {"::Spectrum::MapColour", MapColourCmd}};
    for (const auto& r : rules)
        Tcl_CreateObjCommand(interp, r.name, r.proc, nullptr, nullptr);
    return TCL_OK;
}
