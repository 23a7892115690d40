# make_spectra.tcl -- spectra for the Python reader's tests, made by the package.
#
#     tclsh make_spectra.tcl DIR
#
# For every element type a 1-D and a 2-D spectrum with counts and texts, each also in the
# other byte order (name ending in "-x"), and beside each file what the package reads from
# it: NAME.details (Details and Endianness), NAME.counts (the whole spectrum through
# Read1DText or Read2DText in its own type) and NAME.texts (one "kind number text" a line).
if {[info exists ::env(VARAVODEDEDOR_BUILD)]} {
    set auto_path [linsert $auto_path 0 [file normalize $::env(VARAVODEDEDOR_BUILD)]]
}
package require VaraVodEdedor
source [file join [file dirname [file normalize [info script]]] .. view swap.tcl]
set dir [file normalize [lindex $argv 0]]

# Counts that reach both ends of each type.
set limits {{0 255} {-128 127} {0 65535} {-32768 32767} {0 4294967295} {-2147483648 2147483647}}
proc values {type n} {
    if {$type == 6} {
        return [lmap i [lseq $n] {expr {$i == 1 ? 3.0e30 : $i * 1.25 - 3.5}}]
    }
    lassign [lindex $::limits $type] lo hi
    lmap i [lseq $n] {
        expr {$i == 0 ? $lo : $i == 1 ? $hi : $lo + ($i * 7919) % ($hi - $lo + 1)}
    }
}
proc lseq {n} {
    set out {}
    for {set i 0} {$i < $n} {incr i} {lappend out $i}
    return $out
}

proc expect {p} {
    lassign [::Spectrum::Details $p] dims bases ranges layouts types
    set f [open $p.details w]
    puts $f [list $dims $bases $ranges $layouts $types [::Spectrum::Endianness $p]]
    close $f
    set type [lindex $types 0]
    if {$dims == 1} {
        set counts [::Spectrum::Read1DText $p $bases $ranges 1 $type]
    } else {
        set counts [::Spectrum::Read2DText $p {*}[concat {*}[lmap b $bases r $ranges {list $b $r}]] 1 1 $type]
    }
    set f [open $p.counts w]
    puts $f $counts
    close $f
    set f [open $p.texts w]
    for {set n 1} {$n <= 32} {incr n} {
        set text [::Spectrum::ReadInformation $p $n]
        if {$text ne ""} {puts $f "information $n $text"}
    }
    for {set n 1} {$n <= $dims} {incr n} {
        foreach kind {Annotation Calibration Efficiency} {
            set text [::Spectrum::Read$kind $p $n]
            if {$text ne ""} {puts $f "[string tolower $kind] $n $text"}
        }
    }
    close $f
}

set codes {cu* c* t* t* n* n* f*}
for {set type 0} {$type < 7} {incr type} {
    set p [file join $dir t$type-1d]
    ::Spectrum::New1D $p 3 10 $type
    ::Spectrum::Write1D $p 3 10 [binary format [lindex $codes $type] [values $type 10]] $type 1
    ::Spectrum::WriteInformation $p 1 "type $type, one dimension"
    ::Spectrum::WriteCalibration $p 1 "poly 0.5 2"
    set q [file join $dir t$type-2d]
    ::Spectrum::New2D $q 0 3 7 5 $type
    ::Spectrum::Write2D $q 0 3 7 5 [binary format [lindex $codes $type] [values $type 15]] $type 1
    ::Spectrum::WriteInformation $q 32 "type $type, two dimensions"
    ::Spectrum::WriteAnnotation $q 2 "detector 2"
    ::Spectrum::WriteEfficiency $q 1 [string repeat e 300]
    foreach s [list $p $q] {
        swapFile $s $s-x
        expect $s
        expect $s-x
    }
}
# A spectrum that holds no counts yet.
::Spectrum::New1D [file join $dir empty] 0 16 2
