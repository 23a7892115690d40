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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/kapaccess.h"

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
/* Counts buffer: owned (malloc) by a read command, borrowed from a byte array by a write
 * command.  Only an owned buffer is freed by the reset, so a write must drop its pointer. */
unsigned char* scounts = nullptr;
bool scountsOwned = false;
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
    if (scountsOwned) std::free(scounts);
    scounts = nullptr;
    scountsOwned = false;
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

/* Failing statuses are shown as bare lower-case hexadecimal; a negative status appears as its
 * 32-bit two's complement (0xffffffff for -1). */
const char* errorreport(uint32_t code) {
    std::snprintf(errorbuf, sizeof errorbuf, "0x%x", code);
    return errorbuf;
}

void returnerrorreport(const char* message) {
    Tcl_SetResult(theInterp, const_cast<char*>(message), TCL_VOLATILE);
    tclstatus = TCL_ERROR;
}

void returnstatus(uint32_t code) {
    if (code != 0) {
        Tcl_SetResult(theInterp, const_cast<char*>(errorreport(code)), TCL_VOLATILE);
        tclstatus = TCL_ERROR;
    } else {
        tclstatus = TCL_OK;
    }
}

void return1string(uint32_t code, const char* text) {
    if (code != 0) {
        Tcl_SetResult(theInterp, const_cast<char*>(errorreport(code)), TCL_VOLATILE);
        tclstatus = TCL_ERROR;
    } else {
        Tcl_SetResult(theInterp, const_cast<char*>(text), TCL_VOLATILE);
        tclstatus = TCL_OK;
    }
}

void returnclosingstatus(int status) {
    if (status < 0) {
        Tcl_ResetResult(theInterp);
        Tcl_SetResult(theInterp, const_cast<char*>(errorreport(static_cast<uint32_t>(status))),
                      TCL_VOLATILE);
        tclstatus = TCL_ERROR;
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
    return tclstatus == TCL_OK;
}

bool wrongArgs(const char* usage) {
    returnerrorreport(usage);
    return false;
}

/* The frame around every command body: the body reports through the result routines, and
 * the reset runs on every exit.  No C++ exception may cross into the interpreter. */
template <void (*Body)(int, Tcl_Obj* const[])>
int command(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    theInterp = interp;
    tclstatus = TCL_OK;
    try {
        Body(objc, objv);
    } catch (const std::bad_alloc&) {
        returnerrorreport("not enough memory");
    } catch (...) {
        returnerrorreport("internal error");
    }
    clearsparameters();
    return tclstatus;
}

/* ---- error, logging and debug commands ---- */

void Error(int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs("wrong # args: should be \"Error error_number\"");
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
void switchCommand(int objc, Tcl_Obj* const objv[], const char* usage, int (*setter)(int),
                   int (*getter)(void)) {
    if (objc >= 3) {
        wrongArgs(usage);
    } else if (objc == 2) {
        if (!getint(objv[1], &stemp)) return;
        if (setter(stemp) != 0) returnstatus(VORNerrno);
    } else {
        newResult();
        stemp = getter();
        returnvalue(stemp);
        returnclosingstatus(0);
    }
}

void Logging(int objc, Tcl_Obj* const objv[]) {
    switchCommand(objc, objv, "wrong # args: should be \"Logging ?value?\"", KAPsetSpectrumLogging,
                  KAPgetSpectrumLogging);
}

void Debug(int objc, Tcl_Obj* const objv[]) {
    switchCommand(objc, objv, "wrong # args: should be \"Debug ?flags?\"", KAPsetSpectrumDebug,
                  KAPgetSpectrumDebug);
}

/* ---- spectrum management commands ---- */

/* Bases, ranges and type codes go to the interface unchecked: the library decides what it
 * accepts. */
void New1D(int objc, Tcl_Obj* const objv[]) {
    if (objc != 4 && objc != 5) {
        wrongArgs("wrong # args: should be \"New1D name base range [type]\"");
        return;
    }
    sname = Tcl_GetString(objv[1]);
    if (!getint(objv[2], &sbase) || !getint(objv[3], &srange)) return;
    if (objc == 5 && !getint(objv[4], &stype)) return;
    if (KAPcreate1dSpectrum(sname, sbase, srange, slayout, stype) != 0) returnstatus(VORNerrno);
}

void New2D(int objc, Tcl_Obj* const objv[]) {
    if (objc != 6 && objc != 7) {
        wrongArgs("wrong # args: should be \"New2D name base1 range1 base2 range2 [type]\"");
        return;
    }
    sname = Tcl_GetString(objv[1]);
    if (!getint(objv[2], &sbase) || !getint(objv[3], &srange) || !getint(objv[4], &sbase2) ||
        !getint(objv[5], &srange2))
        return;
    if (objc == 7 && !getint(objv[6], &stype)) return;
    if (KAPcreate2dSpectrum(sname, sbase, srange, sbase2, srange2, slayout, stype) != 0)
        returnstatus(VORNerrno);
}

void Delete(int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs("wrong # args: should be \"Delete name\"");
        return;
    }
    sname = Tcl_GetString(objv[1]);
    if (KAPdeleteSpectrum(sname) != 0) returnstatus(VORNerrno);
}

void Zero(int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs("wrong # args: should be \"Zero name\"");
        return;
    }
    sname = Tcl_GetString(objv[1]);
    if (KAPzeroSpectrum(sname) != 0) returnstatus(VORNerrno);
}

void Details(int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs("wrong # args: should be \"Details name\"");
        return;
    }
    newResult();
    sname = Tcl_GetString(objv[1]);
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

void Endianness(int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        wrongArgs("wrong # args: should be \"Endianness name\"");
        return;
    }
    newResult();
    sname = Tcl_GetString(objv[1]);
    if (KAPinquireEndianness(sname, &sendian) != 0) {
        returnstatus(VORNerrno);
        return;
    }
    returnvalue(sendian);
    returnclosingstatus(0);
}

/* ---- data read commands (T2) ---- */

/* ---- data write commands (T2) ---- */

/* ---- string and name commands ---- */

} // namespace

extern "C" VORN_EXPORT int Varavodededor_Init(Tcl_Interp* interp) {
    if (Tcl_InitStubs(interp, "8.0", 0) == nullptr) return TCL_ERROR;
    Tcl_PkgRequire(interp, "Tcl", "8.5", 0);
    if (Tcl_PkgProvide(interp, "VaraVodEdedor", "1.0") != TCL_OK) return TCL_ERROR;

    /* Registration order is part of the package's interface; keep it. */
    struct Registration {
        const char* name;
        Tcl_ObjCmdProc* proc;
    };
    static const Registration commands[] = {
        {"::Spectrum::Debug", command<Debug>},
        {"::Spectrum::Logging", command<Logging>},
        {"::Spectrum::New1D", command<New1D>},
        {"::Spectrum::New2D", command<New2D>},
        {"::Spectrum::Delete", command<Delete>},
        {"::Spectrum::Zero", command<Zero>},
        {"::Spectrum::Endianness", command<Endianness>},
        /* 8-12 (T2): Read1DR, Read1D, Read1DText, Read2D, Read2DText */
        /* 13-14 (T2): Write1D, Write2D */
        {"::Spectrum::Details", command<Details>},
        /* 16 (T2): Compressions */
        {"::Spectrum::Error", command<Error>},
        /* 18-26: Names and the eight string commands */
    };
    for (const Registration& c : commands)
        Tcl_CreateObjCommand(interp, c.name, c.proc, nullptr, nullptr);
    return TCL_OK;
}
