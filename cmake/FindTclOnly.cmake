# Tcl's header, stub library and shared library, and nothing of Tk.  CMake's own FindTCL
# fails a required search when Tk is missing, and a cross build has no Tk for its target.
# Defines TCL_INCLUDE_PATH, TCL_STUB_LIBRARY and TCL_LIBRARY, the names FindTCL uses.
find_path(TCL_INCLUDE_PATH tcl.h PATH_SUFFIXES tcl8.6 tcl)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub)
find_library(TCL_LIBRARY NAMES tcl8.6 tcl)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TclOnly REQUIRED_VARS TCL_INCLUDE_PATH TCL_STUB_LIBRARY
                                  TCL_LIBRARY)
