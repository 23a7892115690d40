/*
 * tclSpectrum.cpp -- the Tcl package VaraVodEdedor: the ::Spectrum commands.
 */
#include <tcl.h>

#include "api/kapaccess.h"

extern "C" VORN_EXPORT int Varavodededor_Init(Tcl_Interp* interp) {
    if (Tcl_InitStubs(interp, "8.0", 0) == nullptr) return TCL_ERROR;
    Tcl_PkgRequire(interp, "Tcl", "8.5", 0);
    if (Tcl_PkgProvide(interp, "VaraVodEdedor", "1.0") != TCL_OK) return TCL_ERROR;
    return TCL_OK;
}
