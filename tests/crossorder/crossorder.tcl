# Spectrum files across byte orders: this host's package and a program built for a host of
# the other order (crossorder.cpp) exchange spectra of every element type, 1-D and 2-D, in
# both directions.  Each side makes spectra, the other verifies and updates them, and the
# maker checks every update.  The spectra, values and texts are defined as in crossorder.cpp.
#
#   tclsh crossorder.tcl BUILD PROGRAM...
#
# BUILD holds this host's package; PROGRAM... runs the other side (an emulator and its
# arguments, then the program).  Exits 1 after listing every mismatch.
if {[llength $argv] < 2} {
    puts stderr "usage: crossorder.tcl build program..."
    exit 2
}
set program [lassign $argv build]
set ::auto_path [linsert $::auto_path 0 [file normalize $build]]
package require VaraVodEdedor

set types {0 1 2 3 4 5 6}
set base 5; set range 24
set base1 2; set range1 4; set base2 7; set range2 6
# binary format letters per element type, little- and big-endian.
set formats(littleEndian) {c c s s i i r}
set formats(bigEndian) {c c S S I I R}
set host $tcl_platform(byteOrder)
set other [expr {$host eq "littleEndian" ? "bigEndian" : "littleEndian"}]

proc value {type k stage} {
    set g [expr {(($k + 32 * $stage) * 0x01030507 + 0x0a0b0c0d + $type * 0x11) & 0xffffffff}]
    switch $type {
        0 {return [expr {$g & 0xff}]}
        1 {return [expr {($g & 0xff) - (($g & 0x80) << 1)}]}
        2 {return [expr {$g & 0xffff}]}
        3 {return [expr {($g & 0xffff) - (($g & 0x8000) << 1)}]}
        4 {return $g}
        5 {return [expr {$g - (($g & 0x80000000) << 1)}]}
        default {return [expr {(($g & 0xffff) - 32768) / 4.0}]}
    }
}
proc updated1d {k} {expr {($k >= 2 && $k <= 6) || ($k >= 9 && $k <= 11)}}
proc updated2d {i j} {expr {$i >= 1 && $i <= 2 && $j >= 1 && $j <= 3}}

set long ""
for {set i 0} {$i < 1000} {incr i} {
    append long [format %c [expr {97 + ($i * 7) % 26}]]
}
# spectrum command number made updated
set texts [list \
    {one Information 1 first {first updated}} \
    {one Information 2 second {}} \
    [list one Information 3 $long $long] \
    {one Information 32 {} last} \
    {one Annotation 1 channel channel} \
    {one Calibration 1 {1 keV} {1 keV}} \
    {one Efficiency 1 0.5 0.5} \
    {two Annotation 1 x x} \
    {two Annotation 2 y {y updated}} \
    {two Calibration 1 {} {cal x}} \
    {two Calibration 2 {cal y} {cal y}} \
    {two Efficiency 1 {eff x} {}} \
    {two Efficiency 2 {} {}}]

set failures 0
# condition is an expression, evaluated in the caller.
proc expect {condition what} {
    if {![uplevel 1 [list expr $condition]]} {
        incr ::failures
        puts stderr "crossorder.tcl: $what"
    }
}
proc pack {order type values} {
    binary format [lindex $::formats($order) $type]* $values
}
proc sameValues {got want} {
    if {[llength $got] != [llength $want]} {return 0}
    foreach g $got w $want {
        if {$g != $w} {return 0}
    }
    return 1
}

proc make {dir} {
    global types base range base1 range1 base2 range2 host texts
    foreach t $types {
        ::Spectrum::New1D $dir/one$t $base $range $t
        ::Spectrum::New2D $dir/two$t $base1 $range1 $base2 $range2 $t
        set all {}
        for {set k 0} {$k < $range} {incr k} {lappend all [value $t $k 0]}
        ::Spectrum::Write1D $dir/one$t $base $range [pack $host $t $all] $t 1
        ::Spectrum::Write2D $dir/two$t $base1 $range1 $base2 $range2 [pack $host $t $all] $t 1
        foreach x $texts {
            lassign $x which command number made
            if {$made ne ""} {::Spectrum::Write$command $dir/$which$t $number $made}
        }
    }
}

proc update {dir} {
    global types base base1 base2 range2 host other texts
    foreach t $types {
        # One window in this host's order, one in the other: both must land in the file's.
        set a {}; set b {}; set w {}
        for {set k 2} {$k <= 6} {incr k} {lappend a [value $t $k 1]}
        for {set k 9} {$k <= 11} {incr k} {lappend b [value $t $k 1]}
        ::Spectrum::Write1D $dir/one$t [expr {$base + 2}] 5 [pack $host $t $a] $t 1
        ::Spectrum::Write1D $dir/one$t [expr {$base + 9}] 3 [pack $other $t $b] $t 0
        ::Spectrum::Zero $dir/two$t
        for {set i 1} {$i <= 2} {incr i} {
            for {set j 1} {$j <= 3} {incr j} {lappend w [value $t [expr {$i * $range2 + $j}] 2]}
        }
        ::Spectrum::Write2D $dir/two$t [expr {$base1 + 1}] 2 [expr {$base2 + 1}] 3 \
            [pack $host $t $w] $t 1
        foreach x $texts {
            lassign $x which command number made updated
            if {$updated ne $made} {::Spectrum::Write$command $dir/$which$t $number $updated}
        }
    }
}

# Counts and texts as made (updated 0) or after the other side's update (updated 1); the
# file is the other host's when foreign.
proc checkAll {dir foreign updated} {
    global types base range base1 range1 base2 range2 host other texts
    set order [expr {$foreign ? $other : $host}]
    foreach t $types {
        set one $dir/one$t
        set two $dir/two$t
        expect {[::Spectrum::Details $one] eq [list 1 $base $range {0 0} [list $t $t]]} \
            "details of $one: [::Spectrum::Details $one]"
        expect {[::Spectrum::Details $two] eq [list 2 [list $base1 $base2] \
            [list $range1 $range2] {0 0} [list $t $t]]} "details of $two"
        foreach name [list $one $two] {
            expect {[::Spectrum::Endianness $name] == !$foreign} "endianness of $name"
        }

        set want1 {}
        for {set k 0} {$k < $range} {incr k} {
            lappend want1 [value $t $k [expr {$updated && [updated1d $k]}]]
        }
        set want2 {}
        for {set i 0} {$i < $range1} {incr i} {
            for {set j 0} {$j < $range2} {incr j} {
                set k [expr {$i * $range2 + $j}]
                if {!$updated} {
                    lappend want2 [value $t $k 0]
                } elseif {[updated2d $i $j]} {
                    lappend want2 [value $t $k 2]
                } else {
                    lappend want2 0
                }
            }
        }
        set got [::Spectrum::Read1DText $one $base $range 1 $t]
        expect {[sameValues $got $want1]} "values of $one: $got"
        set got [::Spectrum::Read2DText $two $base1 $range1 $base2 $range2 1 1 $t]
        expect {[sameValues $got $want2]} "values of $two: $got"

        # Base64 reads deliver the file's own order.
        set bytes [binary decode base64 [lindex [::Spectrum::Read1D $one $base $range 1 $t] 0]]
        expect {$bytes eq [pack $order $t $want1]} "Base64 of $one"
        set bytes [binary decode base64 \
            [lindex [::Spectrum::Read2D $two $base1 $range1 $base2 $range2 1 1 $t] 0]]
        expect {$bytes eq [pack $order $t $want2]} "Base64 of $two"

        # Block maxima (never below 0) are only right when taken on counts in host order.
        set maxima {}
        foreach {a b} $want1 {lappend maxima [expr {max(0, $a, $b)}]}
        set got [::Spectrum::Read1DText $one $base $range 2 $t]
        expect {[sameValues $got $maxima]} "compressed values of $one: $got"

        foreach x $texts {
            lassign $x which command number made after
            set want [expr {$updated ? $after : $made}]
            set got [::Spectrum::Read$command $dir/$which$t $number]
            expect {$got eq $want} "$command $number of $dir/$which$t: \"$got\""
        }
    }
}

# The other side runs as a child; its complaints come back in the error.
proc other {args} {
    if {[catch {exec {*}$::program {*}$args 2>@1} output]} {
        expect 0 "[lindex $args 0] by the other side:\n$output"
    }
}

set top [exec mktemp -d]
try {
    file mkdir $top/there $top/here
    # Made by the other host, verified and updated here, checked there.
    other make $top/there
    checkAll $top/there 1 0
    update $top/there
    other check $top/there
    # And the reverse.
    make $top/here
    other verify $top/here
    other update $top/here
    checkAll $top/here 0 1
} on error {message} {
    expect 0 "stopped: $message"
} finally {
    file delete -force $top
}
if {$failures > 0} {
    puts "crossorder: $failures mismatches"
    exit 1
}
puts "crossorder: both directions agree"
exit 0
