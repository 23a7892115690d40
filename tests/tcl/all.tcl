# Runs every *.test file in the folder given as the first argument (default: this one)
# against the package in the build folder named by VARAVODEDEDOR_BUILD (default: build/ at
# the top of the tree).  Exits non-zero when any test failed, so that ctest sees the failure.
package require tcltest 2.2
namespace import ::tcltest::*

set here [file dirname [file normalize [info script]]]
set suites [expr {$argc > 0 ? [file normalize [lindex $argv 0]] : $here}]
set argv {}
set argc 0
if {[info exists ::env(VARAVODEDEDOR_BUILD)]} {
    set build $::env(VARAVODEDEDOR_BUILD)
} else {
    set build [file join $here .. .. build]
}
# First in the path, so that this build wins over an installed copy.
set ::auto_path [linsert $::auto_path 0 [file normalize $build]]

configure -testdir $suites -singleproc 1
proc ::tcltest::cleanupTestsHook {} {
    variable numTests
    if {$numTests(Failed) > 0} {set ::anyFailed 1}
}
set ::anyFailed 0
# Once Tk is loaded, tcltest ends the process itself after the last file, with status 0
# whatever failed; that exit must carry the failures too.
rename ::exit ::tcltest_exit
proc ::exit {{status 0}} {
    if {$::anyFailed && $status == 0} {
        puts "tcl suites: some tests failed"
        set status 1
    }
    ::tcltest_exit $status
}
runAllTests
exit 0
