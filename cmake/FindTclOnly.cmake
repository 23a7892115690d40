# Tcl's header, stub library and shared library, and nothing of Tk.  CMake's own FindTCL
# fails a required search when Tk is missing, and a cross build has no Tk for its target.
# Defines TCL_INCLUDE_PATH, TCL_STUB_LIBRARY and TCL_LIBRARY, the names FindTCL uses.
find_path(TCL_INCLUDE_PATH tcl.h PATH_SUFFIXES tcl8.6 tcl)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub)
find_library(TCL_LIBRARY NAMES tcl8.6 tcl)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TclOnly REQUIRED_VARS TCL_INCLUDE_PATH TCL_STUB_LIBRARY
                                  TCL_LIBRARY)

# Tcl 9.0 beside it, for the second package: under VORN_TCL9_ROOT (tools/tcl9.sh prints one),
# or where the host has Tcl 9's headers and stub library.  TCL9_FOUND tells whether both are
# there; VORN_TCLSH9 is the interpreter the Tcl 9 tests run under.
set(VORN_TCL9_ROOT "" CACHE PATH "Prefix of Tcl 9.0's include/tcl9.0 and stub library")
set(VORN_TCL9_SEARCH)
if(VORN_TCL9_ROOT)
  set(VORN_TCL9_SEARCH PATHS ${VORN_TCL9_ROOT} NO_DEFAULT_PATH)
elseif(CMAKE_CROSSCOMPILING)
  set(VORN_TCL9_SEARCH PATHS /nonexistent NO_DEFAULT_PATH)
endif()
find_path(TCL9_INCLUDE_PATH tcl.h PATH_SUFFIXES include/tcl9.0 tcl9.0 ${VORN_TCL9_SEARCH})
find_library(TCL9_STUB_LIBRARY NAMES tclstub9.0
             PATH_SUFFIXES lib/${CMAKE_LIBRARY_ARCHITECTURE} lib ${VORN_TCL9_SEARCH})
set(TCL9_FOUND OFF)
if(TCL9_INCLUDE_PATH AND TCL9_STUB_LIBRARY)
  file(STRINGS ${TCL9_INCLUDE_PATH}/tcl.h VORN_TCL9_MAJOR REGEX "define TCL_MAJOR_VERSION[ \t]+9")
  if(VORN_TCL9_MAJOR)
    set(TCL9_FOUND ON)
  endif()
endif()
if(TCL9_FOUND)
  find_program(VORN_TCLSH9 NAMES tclsh9.0 HINTS ${VORN_TCL9_ROOT}/bin)
  message(STATUS "Tcl 9 headers: ${TCL9_INCLUDE_PATH}; the Tcl 9 package is built too")
else()
  message(STATUS "Tcl 9 headers not found: only the Tcl 8.6 package is built "
                 "(make test-tcl9 fetches Tcl 9 and builds both)")
endif()
