# demo.tcl -- a walk through the ::Spectrum commands.
#
#     tclsh examples/demo.tcl ?build-folder?
#
# Loads the package from the build folder (default: build/ beside this directory), makes a
# few spectra in a fresh temporary directory, shows what the commands return, and removes the
# directory again.

set here [file dirname [file normalize [info script]]]
set build [expr {$argc > 0 ? [lindex $argv 0] : [file join $here .. build]}]
# First in the path, so that this build wins over an installed copy.
set auto_path [linsert $auto_path 0 [file normalize $build]]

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
# A 1-D spectrum: two peaks on a falling background, sent as int32 in this host's byte
# order (`binary format n*`, endian 1).
set counts {}
for {set i 0} {$i < 1024} {incr i} {
    set c [expr {400.0 * exp(-$i / 300.0) + 20}]
    set c [expr {$c + 900.0 * exp(-(($i - 300) ** 2) / 200.0)}]
    set c [expr {$c + 500.0 * exp(-(($i - 700) ** 2) / 800.0)}]
    lappend counts [expr {int($c)}]
}
set bytes [binary format n* $counts]
set energyCounts $bytes
puts [format "%-40s -> %s" "::Spectrum::Write1D DIR/energy 0 1024 <[string length $bytes] bytes> 5 1" \
          [::Spectrum::Write1D $s1 0 1024 $bytes 5 1]]
show ::Spectrum::Read1DText $s1 298 5
# Base64 text of the raw counts, in the file's byte order (::Spectrum::Endianness says which).
set raw [lindex [show ::Spectrum::Read1D $s1 0 4] 0]
puts "    decoded: [binary scan [binary decode base64 $raw] n* v; set v]"
# The run-length form pays off where counts repeat, as in a sparse spectrum.
set sparse $dir/sparse
::Spectrum::New1D $sparse 0 4096
::Spectrum::Write1D $sparse 0 4096 [binary format x16384] 5 1
::Spectrum::Write1D $sparse 2000 3 [binary format n3 {7 90 7}] 5 1
puts "    4096 channels, 3 of them counted: Read1D gives\
      [string length [lindex [::Spectrum::Read1D $sparse 0 4096] 0]] Base64 characters,\
      Read1DR [string length [lindex [::Spectrum::Read1DR $sparse 0 4096] 0]]"
::Spectrum::Delete $sparse

# A 2-D spectrum of int16 counts: a tilted ridge and a blob, row by row (dimension 2 fastest).
set cells {}
for {set x 0} {$x < 64} {incr x} {
    for {set y 0} {$y < 32} {incr y} {
        set c [expr {300.0 * exp(-(($y - $x / 2.0) ** 2) / 6.0)}]
        set c [expr {$c + 800.0 * exp(-((($x - 44) ** 2) + (($y - 8) ** 2) * 4) / 40.0)}]
        lappend cells [expr {int($c)}]
    }
}
set bytes [binary format t* $cells]
puts [format "%-40s -> %s" "::Spectrum::Write2D DIR/matrix 0 64 0 32 <[string length $bytes] bytes> 3 1" \
          [::Spectrum::Write2D $s2 0 64 0 32 $bytes 3 1]]

# Compressed reads keep the largest count of each block, so peaks survive the coarser view.
proc bar {value top width} {string repeat # [expr {int(double($value) / $top * $width + 0.5)}]}
set coarse [show ::Spectrum::Read1DText $s1 0 1024 32]
set top [tcl::mathfunc::max {*}$coarse]
puts "    1-D, 32 channels per line:"
foreach value $coarse {puts [format "    %5d %s" $value [bar $value $top 50]]}

set shades " .:-=+*#%@"
set coarse [show ::Spectrum::Read2DText $s2 0 64 0 32 4 2]
set top [tcl::mathfunc::max {*}$coarse]
puts "    2-D, blocks of 4 x 2 channels (dimension 1 down, dimension 2 across):"
for {set row 0} {$row < 16} {incr row} {
    set line ""
    foreach value [lrange $coarse [expr {$row * 16}] [expr {$row * 16 + 15}]] {
        append line [string index $shades [expr {int(double($value) / $top * 9 + 0.5)}]]
    }
    puts "    |$line|"
}
# A read given compressions makes them the default for later reads; put them back.
show ::Spectrum::Compressions 1 1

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

section "Pictures (spectool draws without a display)"
# Zeroing emptied the 1-D spectrum; fill it again, and give it an energy calibration.
::Spectrum::Write1D $s1 0 1024 $energyCounts 5 1
show ::Spectrum::WriteCalibration $s1 1 {poly 0 0.5}
set spectool [file join $build spectool]
foreach {s options} [list $s1 {-axis energy} $s2 {-width 600 -height 500}] {
    set png [file normalize [file join $build demo-[file tail $s].png]]
    if {[catch {exec $spectool png $s $png {*}$options} message]} {
        puts "    no picture of [file tail $s]: $message"
    } else {
        puts "    wrote $png"
    }
}

section "The viewer (package SpectrumView; Tk needs a display, make demo starts a virtual one)"
if {[catch {package require SpectrumView} message]} {
    puts "    no viewer: $message"
} else {
    wm withdraw .
    toplevel .views
    spectrumview::view .views.energy $s1 -axis energy -width 600 -height 300
    spectrumview::view .views.matrix $s2 -width 400 -height 300
    pack .views.energy .views.matrix
    update
    puts "    the viewer draws DIR/energy up to [spectrumview::drawn .views.energy] counts,\
          DIR/matrix up to [spectrumview::drawn .views.matrix]"
    destroy .views
}

section "Deleting"
show ::Spectrum::Delete $s1
show ::Spectrum::Delete $s2
show ::Spectrum::Details $s1

file delete -force $dir
puts "\ndone"
# Tk, once loaded, would keep the script waiting for events.
exit
