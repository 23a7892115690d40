# swap.tcl -- turns a spectrum file of this host's byte order into the file a host of the
# other order would have written: every numeric header word, every count and every string
# length word byte-reversed; names, dates and text bytes as they are.
#
# The package only ever writes files in the host's order, so tests that need the other
# order take a file the package made and pass it through swapFile. Only sound files of
# layout 0 are expected.

namespace eval ::swaptest {}

# Reverses size-byte elements of bytes at off, count of them.
proc ::swaptest::reverse {bytesVar off size {count 1}} {
    upvar 1 $bytesVar bytes
    for {set i 0} {$i < $count} {incr i} {
        set a [expr {$off + $i * $size}]
        set b [expr {$a + $size - 1}]
        set bytes [string replace $bytes $a $b [string reverse [string range $bytes $a $b]]]
    }
}

proc ::swaptest::word {bytes off} {
    binary scan $bytes @${off}n value
    return $value
}

proc swapFile {in out} {
    set f [open $in rb]
    set bytes [read $f]
    close $f
    set dims [::swaptest::word $bytes 40]
    set countStart [::swaptest::word $bytes 424]
    set stringStart [::swaptest::word $bytes 412]
    # Counts of both arrays, by the count length rule for layout 0.
    foreach desc {372 392} {
        set type [::swaptest::word $bytes [expr {$desc + 4}]]
        set offset [::swaptest::word $bytes [expr {$desc + 16}]]
        if {$offset == -1 || $countStart == -1} continue
        set size [lindex {1 1 2 2 4 4 4} $type]
        set n 1
        for {set d 0} {$d < $dims} {incr d} {
            set n [expr {$n * [::swaptest::word $bytes [expr {116 + 4 * $d}]]}]
        }
        if {$size > 1} {::swaptest::reverse bytes [expr {$countStart + $offset}] $size $n}
    }
    # Length words of the string records: slots from information 1 to efficiency 8.
    for {set slot 148} {$slot < 372} {incr slot 4} {
        set o [::swaptest::word $bytes $slot]
        if {$o != -1} {::swaptest::reverse bytes [expr {$stringStart + $o}] 4}
    }
    # Header words: magic and format, dimensions, bases to efficiency slots, the array
    # descriptors' layout, type and offset, and the six count and string area words.
    set words {0 4 40}
    for {set o 84} {$o < 372} {incr o 4} {lappend words $o}
    lappend words 372 376 388 392 396 408 412 416 420 424 428 432
    foreach o $words {::swaptest::reverse bytes $o 4}
    set f [open $out wb]
    puts -nonewline $f $bytes
    close $f
}
