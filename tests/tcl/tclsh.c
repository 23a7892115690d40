/* A plain tclsh for a cross build's own word size and byte order: the host's tclsh cannot
 * load a package built for another architecture. */
#include <tcl.h>

static int appInit(Tcl_Interp* interp) {
    return Tcl_Init(interp);
}

int main(int argc, char** argv) {
    Tcl_Main(argc, argv, appInit);
    return 0; /* Tcl_Main exits itself */
}
