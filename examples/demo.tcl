# demo.tcl -- a walk through the ::Spectrum commands.
#
#     tclsh examples/demo.tcl ?build-folder?
#
# Loads the package from the build folder (default: build/ beside this directory), makes a
# few spectra in a fresh temporary directory, shows what the commands return, and removes the
# directory again.

set here [file dirname [file normalize [info script]]]
set build [expr {$argc > 0 ? [lindex $argv 0] : [file join $here .. build]}]
lappend auto_path [file normalize $build]

# Keeps the switches' announcements on standard error in step with the output.
fconfigure stdout -buffering line

proc section {title} {puts "\n== $title"}
# Shows a command and its result, or the status code it failed with and its message.
# The temporary directory is shown as DIR.
proc show {args} {
    set shown [string map [list $::dir DIR] [join $args]]
    if {[catch {uplevel 1 $args} result]} {
        set message [expr {[string match 0x* $result] ? [lindex [::Spectrum::Error $result] 0] : ""}]
        puts [format "%-40s -> error %s (%s)" $shown $result $message]
    } else {
        puts [format "%-40s -> %s" $shown $result]
    }
    return $result
}

section "Loading"
puts "package VaraVodEdedor [package require VaraVodEdedor]"
set commands [lsort [lmap c [info commands ::Spectrum::*] {namespace tail $c}]]
puts "[llength $commands] commands: [join $commands]"

set dir [exec mktemp -d [file join [expr {
    [info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] demo.XXXXXX]]

section "Status codes and their messages"
foreach code {0x30004 0x30005 0x10003} {show ::Spectrum::Error $code}

section "Switches (their announcements go to standard error)"
show ::Spectrum::Logging
show ::Spectrum::Logging 1
show ::Spectrum::Logging
show ::Spectrum::Logging 0
show ::Spectrum::Debug
show ::Spectrum::Debug 0x10
show ::Spectrum::Debug 0

# Names without a leading "/" are taken relative to the home directory; the demo keeps its
# spectra in the temporary directory by using absolute names.
set s1 $dir/energy
set s2 $dir/matrix

section "Creating and describing spectra"
show ::Spectrum::New1D $s1 0 1024
show ::Spectrum::New2D $s2 0 64 0 32 3
puts "Details: dimensions, bases, ranges, layouts of arrays 1 and 2, types of arrays 1 and 2"
show ::Spectrum::Details $s1
show ::Spectrum::Details $s2
show ::Spectrum::Endianness $s1
show ::Spectrum::Details $dir/missing

section "Filling spectra and reading them back"
# ---- data part (T2) ----

section "Zeroing"
show ::Spectrum::Zero $s1

section "Descriptive strings"
show ::Spectrum::WriteInformation $s1 1 {run 42, target Au}
show ::Spectrum::WriteAnnotation $s2 2 {detector 2 [keV]}
show ::Spectrum::ReadInformation $s1 1
show ::Spectrum::ReadAnnotation $s2 2
show ::Spectrum::ReadInformation $s1 2
show ::Spectrum::ReadCalibration $s1 2

section "Listing a directory (this changes the working directory)"
file mkdir $dir/run1
::Spectrum::New1D $dir/run1/spec1 0 16
::Spectrum::New1D $dir/run1/spec2 0 16
set start [pwd]
foreach line [lsort [show ::Spectrum::Names $dir]] {
    lassign $line kind name
    puts [format "    %-10s %s" [expr {$kind == 1 ? "spectrum" : "directory"}] $name]
}
show ::Spectrum::Names $dir/run*/spec\[1-2\]
cd $start

section "Deleting"
show ::Spectrum::Delete $s1
show ::Spectrum::Delete $s2
show ::Spectrum::Details $s1

file delete -force $dir
puts "\ndone"
