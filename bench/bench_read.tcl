# Speed of the data read commands, each against a peer measured in the same run:
#   Read1D of a 4 Mi-channel int32 spectrum (16 MiB: mapping, conversion and Base64)
#     against Tcl's own `binary encode base64` of the same 16 MiB already in memory;
#   Read1DText of 1 Mi int32 channels against `binary scan $bytes i* list` of the same bytes,
#     for spectrum-like counts and for counts that are all different;
#   Read1DR of a sparse spectrum against Read1D of the same window.
# Usage: tclsh bench/bench_read.tcl ?build-folder?
set build [expr {$argc > 0 ? [lindex $argv 0] : "build"}]
# First in the path, so that this build wins over an installed copy.
set auto_path [linsert $auto_path 0 [file normalize $build]]
package require VaraVodEdedor

set dir [exec mktemp -d [file join [expr {
    [info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] bench_read.XXXXXX]]

# Counts of a spectrum: a slowly varying background with noise, and a few narrow peaks.
proc spectrumValues {n} {
    expr {srand(12345)}
    set values {}
    for {set i 0} {$i < $n} {incr i} {
        set v [expr {int(200 + 150 * sin($i / 9000.0) + 40 * rand())}]
        if {$i % 50000 < 40} {
            set v [expr {$v + int(30000 * exp(-(($i % 50000) - 20) ** 2 / 30.0))}]
        }
        lappend values $v
    }
    return $values
}

# Median wall time in milliseconds of runs evaluations of script, after one warm-up.
proc median {runs script} {
    uplevel 1 $script
    set times {}
    for {set r 0} {$r < $runs} {incr r} {
        set t0 [clock microseconds]
        uplevel 1 $script
        lappend times [expr {([clock microseconds] - $t0) / 1000.0}]
    }
    lindex [lsort -real $times] [expr {$runs / 2}]
}

proc report {label ours peer ratio want} {
    puts [format "%-46s %9.2f ms  peer %9.2f ms  ratio %5.2f  (%s)" $label $ours $peer $ratio $want]
}

proc newSpectrum {name values} {
    set path [file join $::dir $name]
    set n [llength $values]
    ::Spectrum::New1D $path 0 $n 5
    ::Spectrum::Write1D $path 0 $n [binary format i* $values] 5 1
    return $path
}

::Spectrum::Compressions 1 1

# Read1D of 16 MiB against binary encode base64 of 16 MiB.
set big [spectrumValues [expr {4 << 20}]]
set bytes [binary format i* $big]
set s [newSpectrum big $big]
unset big
set ours [median 7 {set r [::Spectrum::Read1D $s 0 [expr {4 << 20}]]; unset r}]
set peer [median 7 {set r [binary encode base64 $bytes]; unset r}]
report "Read1D 4 Mi int32 (16 MiB)" $ours $peer [expr {$peer / $ours}] \
    "peer/ours, want >= 1.5"
unset bytes

# Read1DText of 1 Mi channels against binary scan of the same bytes.
set mid [spectrumValues [expr {1 << 20}]]
set bytes [binary format i* $mid]
set t [newSpectrum text $mid]
unset mid
set ours [median 7 {set r [::Spectrum::Read1DText $t 0 [expr {1 << 20}]]; unset r}]
set peer [median 7 {binary scan $bytes i* r; unset r}]
report "Read1DText 1 Mi int32, spectrum" $ours $peer [expr {$ours / $peer}] \
    "ours/peer, want <= 1.2"
# The worst case for the text form: every count a different number, so no two list
# elements can share a value.
set ramp {}
for {set i 0} {$i < (1 << 20)} {incr i} {lappend ramp [expr {$i * 7}]}
set bytes [binary format i* $ramp]
set t [newSpectrum ramp $ramp]
unset ramp
set ours [median 7 {set r [::Spectrum::Read1DText $t 0 [expr {1 << 20}]]; unset r}]
set peer [median 7 {binary scan $bytes i* r; unset r}]
report "Read1DText 1 Mi int32, all counts distinct" $ours $peer [expr {$ours / $peer}] \
    "ours/peer, want <= 1.2"
unset bytes

# Read1DR of a sparse spectrum (a few peaks on zeros) against Read1D of the same window.
set n [expr {4 << 20}]
set sparse [newSpectrum sparse [lrepeat $n 0]]
::Spectrum::Write1D $sparse 1000 4 [binary format i4 {5 900 77 3}] 5 1
::Spectrum::Write1D $sparse 3000000 2 [binary format i2 {12 40000}] 5 1
set ours [median 7 {set r [::Spectrum::Read1DR $sparse 0 $n]; unset r}]
set peer [median 7 {set r [::Spectrum::Read1D $sparse 0 $n]; unset r}]
report "Read1DR sparse 4 Mi int32" $ours $peer [expr {$ours / $peer}] \
    "ours/Read1D, want <= 1.0"

file delete -force $dir
