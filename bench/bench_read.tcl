# Speed and peak memory of the ::Spectrum commands, each against an anchor measured beside it.
#
# Every speed row runs its command and its anchor back to back in each round, in alternating
# order, and times both in CPU time of the interpreter's thread (the first field of
# /proc/self/schedstat, kernel time included), so that a neighbour's load slows neither side
# alone. A row prints the median of the rounds' ratios (ours / anchor), its quartiles, and
# the target. Memory rows print the peak growth of resident memory during a command over what
# its result holds once it has returned.
#
# Usage: tclsh bench/bench_read.tcl ?build-folder? ?rounds?
set build [expr {$argc > 0 ? [lindex $argv 0] : "build"}]
set rounds [expr {$argc > 1 ? max(3, [lindex $argv 1]) : 9}]
# First in the path, so that this build wins over an installed copy.
set auto_path [linsert $auto_path 0 [file normalize $build]]
package require VaraVodEdedor

set dir [exec mktemp -d [file join [expr {
    [info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] bench_read.XXXXXX]]
set misses 0

# CPU time of this thread in nanoseconds.
proc cpu {} {
    set f [open /proc/thread-self/schedstat]
    set t [lindex [read $f] 0]
    close $f
    return $t
}

proc timed {script reps} {
    set t0 [cpu]
    for {set i 0} {$i < $reps} {incr i} {uplevel 2 $script}
    expr {([cpu] - $t0) / double($reps)}
}

# Paired rounds of ours and anchor, reps evaluations each (raised until both sides take 40 ms
# or more: the scheduler accounts CPU time in ticks of a few milliseconds); prints the row.
# target is the largest ratio allowed, or "" for a row without a verdict.
proc paired {label ours anchor reps target {note ""}} {
    global rounds misses
    uplevel 1 $ours
    uplevel 1 $anchor
    while {min([timed $ours $reps], [timed $anchor $reps]) * $reps < 4e7 && $reps < 1e6} {
        set reps [expr {$reps * 2}]
    }
    set ratios {}
    set sum 0.0
    for {set r 0} {$r < $rounds} {incr r} {
        if {$r % 2} {
            set o [timed $ours $reps]
            set a [timed $anchor $reps]
        } else {
            set a [timed $anchor $reps]
            set o [timed $ours $reps]
        }
        lappend ratios [expr {$o / $a}]
        set sum [expr {$sum + $o}]
    }
    set ratios [lsort -real $ratios]
    set n [llength $ratios]
    set median [lindex $ratios [expr {$n / 2}]]
    set verdict ""
    if {$target ne ""} {
        set ok [expr {$median <= $target}]
        if {!$ok} {incr misses}
        set verdict [format "<= %.2f %s" $target [expr {$ok ? "ok" : "MISSED"}]]
    }
    puts [format "  %-48s %6.3f  \[%5.3f-%5.3f\]  %-14s %9.3f ms %s" $label $median \
              [lindex $ratios [expr {$n / 4}]] [lindex $ratios [expr {3 * $n / 4}]] $verdict \
              [expr {$sum / $rounds / 1e6}] $note]
}

# Resident memory now and its peak since the last reset, in bytes.
proc memory {} {
    set f [open /proc/self/status]
    set s [read $f]
    close $f
    regexp {VmRSS:\s+(\d+)} $s -> rss
    regexp {VmHWM:\s+(\d+)} $s -> hwm
    list [expr {$rss * 1024}] [expr {$hwm * 1024}]
}

proc resetPeak {} {
    set f [open /proc/self/clear_refs w]
    puts $f 5
    close $f
}

# Peak growth of resident memory while script sets the variable r, over what r holds
# afterwards (or over `size` bytes when given). A warm-up run first maps and touches the
# spectrum, so its pages are part of the baseline rather than of the read.
proc peakRow {label script target {size ""}} {
    global misses
    uplevel 1 $script
    uplevel 1 {unset r}
    lassign [memory] base
    resetPeak
    uplevel 1 $script
    lassign [memory] held peak
    if {$size eq ""} {set size [expr {$held - $base}]}
    uplevel 1 {unset r}
    set ratio [expr {($peak - $base) / double($size)}]
    set ok [expr {$ratio <= $target}]
    if {!$ok} {incr misses}
    puts [format "  %-48s %6.3f  peak %6.1f MiB over %6.1f MiB  <= %.2f %s" $label $ratio \
              [expr {($peak - $base) / 1048576.0}] [expr {$size / 1048576.0}] $target \
              [expr {$ok ? "ok" : "MISSED"}]]
}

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

proc newSpectrum {name bytes} {
    set path [file join $::dir $name]
    set n [expr {[string length $bytes] / 4}]
    ::Spectrum::New1D $path 0 $n 5
    ::Spectrum::Write1D $path 0 $n $bytes 5 1
    return $path
}

::Spectrum::Compressions 1 1
set Mi [expr {1 << 20}]
# One Mi channels of spectrum-like counts, repeated for the larger spectra.
set pattern [binary format i* [spectrumValues $Mi]]

puts "ratio ours/anchor: median of $rounds paired rounds in CPU time, quartiles, target,\
      our mean time"

# ---- data reads ----
set bytes [string repeat $pattern 4]
set s16 [newSpectrum s16 $bytes]
set n16 [expr {4 * $Mi}]
paired "Read1D 16 MiB int32 / binary encode base64" \
    {set r [::Spectrum::Read1D $s16 0 $n16]; unset r} \
    {set r [binary encode base64 $bytes]; unset r} 1 0.15
paired "Read1DR 16 MiB spectrum-like / Read1D" \
    {set r [::Spectrum::Read1DR $s16 0 $n16]; unset r} \
    {set r [::Spectrum::Read1D $s16 0 $n16]; unset r} 1 1.5
set sparse [newSpectrum sparse [binary format x[expr {16 * $Mi}]]]
::Spectrum::Write1D $sparse 1000 4 [binary format i4 {5 900 77 3}] 5 1
::Spectrum::Write1D $sparse 3000000 2 [binary format i2 {12 40000}] 5 1
paired "Read1DR 16 MiB, 6 non-zero channels / Read1D" \
    {set r [::Spectrum::Read1DR $sparse 0 $n16]; unset r} \
    {set r [::Spectrum::Read1D $sparse 0 $n16]; unset r} 1 0.6
unset bytes

set t1 [newSpectrum text $pattern]
paired "Read1DText 1 Mi int32 / binary scan i*" \
    {set r [::Spectrum::Read1DText $t1 0 $Mi]; unset r} \
    {binary scan $pattern i* r; unset r} 1 1.2
# The worst case for the text form: every count a different number, so no two list
# elements can share a value.
set ramp {}
for {set i 0} {$i < $Mi} {incr i} {lappend ramp [expr {$i * 7}]}
set rampBytes [binary format i* $ramp]
unset ramp
set t2 [newSpectrum ramp $rampBytes]
paired "Read1DText 1 Mi int32 all distinct / binary scan" \
    {set r [::Spectrum::Read1DText $t2 0 $Mi]; unset r} \
    {binary scan $rampBytes i* r; unset r} 1 1.2
unset rampBytes

# ---- small calls: several spectra, home-relative names ----
set four {}
foreach k {1 2 3 4} {lappend four [newSpectrum small$k [string range $pattern 0 4095]]}
set one [lindex $four 0]
paired "Read1D of 64 channels, 4 spectra in turn / 1" \
    {foreach s $four {::Spectrum::Read1D $s 0 64}} \
    {foreach s $four {::Spectrum::Read1D $one 0 64}} 250 1.5

# Home-relative names resolve under the effective user's home from the password database.
set home [lindex [split [exec getent passwd [exec id -u]] :] 5]
if {[catch {exec mktemp -d [file join $home .bench_read.XXXXXX]} under]} {
    puts "  Details by home-relative name: skipped, no folder can be made in $home"
} else {
    set absolute [file join $under d]
    ::Spectrum::New1D $absolute 0 64 5
    set relative [string range $absolute [expr {[string length $home] + 1}] end]
    paired "Details by home-relative name / absolute" \
        {::Spectrum::Details $relative} {::Spectrum::Details $absolute} 1000 1.2
    file delete -force $under
}

# ---- listing ----
set listed [file join $dir listed]
file mkdir $listed
for {set i 0} {$i < 10000} {incr i} {
    ::Spectrum::New1D [file join $listed s$i] 0 16 5
    set f [open [file join $listed t$i] w]
    puts $f "plain text file number $i"
    close $f
}
set here [pwd]
paired "Names: 10000 spectra, 10000 others / glob+read" \
    {set r [::Spectrum::Names $listed]; unset r} {
        set r {}
        foreach f [glob -nocomplain -directory $listed *] {
            set ch [open $f rb]
            set w [read $ch 4]
            close $ch
            if {$w eq "\x39\x5e\x9c\x18" || $w eq "\x18\x9c\x5e\x39"} {lappend r $f}
        }
        unset r
    } 1 0.33
cd $here
file delete -force $listed

# ---- peak memory ----
puts "peak memory: growth of resident memory during the command over what its result holds"
set bytes [string repeat $pattern 16]
set s64 [newSpectrum s64 $bytes]
unset bytes
set n64 [expr {16 * $Mi}]
peakRow "Read1D 64 MiB / its Base64 text" {set r [::Spectrum::Read1D $s64 0 $n64]} 1.5 \
    [expr {(64 * $Mi + 2) / 3 * 4}]
peakRow "Read1DText 16 Mi channels / the list it returns" \
    {set r [::Spectrum::Read1DText $s64 0 $n64]} 1.3

file delete -force $dir
puts "  $misses target(s) missed"
