# spectrumview.tcl -- shows spectra kept by VaraVodEdedor: a Tk widget and labelled PNGs.
#
#     package require SpectrumView
#     spectrumview::view .v /data/energy -log 1 -refresh 500
#     pack .v -fill both -expand 1
#     spectrumview::png /data/matrix /tmp/matrix.png -width 800 -height 600
#
# A spectrum is read coarse, through block-maximum compression, so that about one block of
# channels reaches each pixel: peaks survive however large the spectrum is, and a 4096 x 4096
# matrix costs a few hundred thousand numbers instead of sixteen million. A 1-D spectrum is
# drawn as a histogram on a linear or logarithmic count axis; a 2-D spectrum as a colour map
# with logarithmic colours, dimension 1 across and dimension 2 upwards.

package require Tk 8.6
package require VaraVodEdedor 1.0
package provide SpectrumView 1.0

source [file join [file dirname [info script]] font.tcl]

namespace eval ::spectrumview {
    namespace export view png configure drawn zoom
    # Pixels between the picture's edges and the plot area: room for the title above, the
    # count numbers on the left and the channel numbers below.
    variable margin {left 92 right 24 top 44 bottom 46}
    variable ink "#000000"
    variable paper "#ffffff"
    variable bars "#1f4e9c"
    # Colour map from the lowest count upwards; 256 steps between these anchors.
    variable anchors {{48 18 59} {70 107 227} {40 188 235} {50 241 151}
                      {196 241 52} {250 186 57} {228 70 11} {122 4 3}}
    variable palette {}
    # Per view: its options, its zoom window and the figures of its last drawing.
    variable views
    array set views {}
}

# ---- reading ----

# Splits range channels from base into whole blocks of c channels plus one block for the rest,
# as {first count compression} triples: compression leaves out a last part block, so the rest
# is read on its own with a compression equal to its length.
proc ::spectrumview::segments {base range c} {
    set n [expr {$range / $c}]
    set out {}
    if {$n > 0} {lappend out [list $base [expr {$n * $c}] $c]}
    set rest [expr {$range - $n * $c}]
    if {$rest > 0} {lappend out [list [expr {$base + $n * $c}] $rest $rest]}
    return $out
}

# First channel of every block of the segments, then the channel after the last one.
proc ::spectrumview::edges {segments} {
    set out {}
    foreach s $segments {
        lassign $s first count c
        for {set ch $first} {$ch < $first + $count} {incr ch $c} {lappend out $ch}
    }
    lassign [lindex $segments end] first count
    lappend out [expr {$first + $count}]
}

# Compression that fits range channels into about pixels blocks.
proc ::spectrumview::compression {range pixels} {
    expr {max(1, ($range + max(1, $pixels) - 1) / max(1, $pixels))}
}

# Reads a window of a spectrum coarse enough for a plot area of width x height pixels.
# window is {first1 count1 ?first2 count2?}, or empty for the whole spectrum. The result is a
# dict: name, dims, type, window, edges1 (and edges2) and values -- for 2-D a list of rows,
# one per block of dimension 1, each holding the blocks of dimension 2 -- plus min and max.
# Counts arrive as floats, so that no stored type wraps. A spectrum that was never written
# reads as zeros, as a sorter's fresh spectrum should look.
proc ::spectrumview::load {name width height {window {}}} {
    lassign [::Spectrum::Details $name] dims bases ranges layouts types
    if {$dims != 1 && $dims != 2} {
        error "spectrumview: $name has $dims dimensions; only 1 and 2 can be shown"
    }
    if {![llength $window]} {
        foreach b $bases r $ranges {lappend window $b $r}
    }
    set model [dict create name $name dims $dims type [lindex $types 0] window $window]
    lassign $window f1 n1 f2 n2
    set segs1 [segments $f1 $n1 [compression $n1 $width]]
    dict set model edges1 [edges $segs1]
    try {
        if {$dims == 1} {
            set values {}
            foreach s $segs1 {
                lappend values {*}[::Spectrum::Read1DText $name {*}$s 6]
            }
        } else {
            set segs2 [segments $f2 $n2 [compression $n2 $height]]
            dict set model edges2 [edges $segs2]
            set values {}
            foreach s1 $segs1 {
                lassign $s1 a1 m1 c1
                set parts {}
                foreach s2 $segs2 {
                    lassign $s2 a2 m2 c2
                    lappend parts [expr {$m2 / $c2}] \
                        [::Spectrum::Read2DText $name $a1 $m1 $a2 $m2 $c1 $c2 6]
                }
                for {set i 0} {$i < $m1 / $c1} {incr i} {
                    set row {}
                    foreach {k part} $parts {
                        lappend row {*}[lrange $part [expr {$i * $k}] [expr {$i * $k + $k - 1}]]
                    }
                    lappend values $row
                }
            }
        }
    } trap {} {message options} {
        if {$message ne "0x30008"} {return -options $options $message}
        set zeros [lrepeat [expr {[llength [dict get $model edges1]] - 1}] 0]
        if {$dims == 2} {
            set zeros [lrepeat [llength $zeros] \
                           [lrepeat [expr {[llength [dict get $model edges2]] - 1}] 0]]
        }
        set values $zeros
    } finally {
        # Compressions given to a read stay in force for later reads that give none; put
        # back the plain default so that the caller's own reads are not made coarse.
        ::Spectrum::Compressions 1 1
    }
    dict set model values $values
    set flat [expr {$dims == 1 ? $values : [concat {*}$values]}]
    dict set model min [tcl::mathfunc::min 0 {*}$flat]
    dict set model max [tcl::mathfunc::max 0 {*}$flat]
    return $model
}

# First non-empty information text of a spectrum, or "".
proc ::spectrumview::information {name} {
    for {set n 1} {$n <= 32} {incr n} {
        set text [::Spectrum::ReadInformation $name $n]
        if {$text ne ""} {return $text}
    }
    return ""
}

# Calibration coefficients of dimension d from a text "poly a b ...", or {} when the text
# is absent or of another form.
proc ::spectrumview::calibration {name d} {
    set text [string trim [::Spectrum::ReadCalibration $name $d]]
    if {[lindex $text 0] ne "poly" || [llength $text] < 2} {return {}}
    foreach a [lrange $text 1 end] {
        if {![string is double -strict $a]} {return {}}
    }
    return [lrange $text 1 end]
}

# ---- scales ----

# Value of the calibration polynomial at a channel.
proc ::spectrumview::energy {coefficients ch} {
    set e 0.0
    foreach a [lreverse $coefficients] {set e [expr {$e * $ch + $a}]}
    return $e
}

# About n round tick values between lo and hi: steps of 1, 2 or 5 times a power of ten.
proc ::spectrumview::ticks {lo hi {n 6}} {
    if {$hi <= $lo} {return [list $lo]}
    set raw [expr {double($hi - $lo) / $n}]
    set p [expr {10.0 ** floor(log10($raw))}]
    foreach m {1 2 5 10} {
        set step [expr {$m * $p}]
        if {$step >= $raw} break
    }
    set out {}
    for {set k [expr {ceil($lo / $step)}]} {$k * $step <= $hi + $step * 1e-9} {set k [expr {$k + 1}]} {
        lappend out [expr {$k * $step}]
    }
    return $out
}

# A tick value as short text: whole numbers without a fraction.
proc ::spectrumview::label {v} {
    if {$v == round($v) && abs($v) < 1e15} {return [expr {wide(round($v))}]}
    return [format %.4g $v]
}

# Ticks along the channel axis of dimension d as {channel label} pairs. With an energy
# calibration the labels are round energies placed at the channels that give them (the
# polynomial is taken as monotonic over the window).
proc ::spectrumview::axisTicks {model d axis} {
    set edges [dict get $model edges$d]
    set lo [lindex $edges 0]
    set hi [lindex $edges end]
    set poly [expr {$axis eq "energy" ? [calibration [dict get $model name] $d] : {}}]
    if {![llength $poly]} {
        return [lmap t [ticks $lo $hi] {list $t [label $t]}]
    }
    set elo [energy $poly $lo]
    set ehi [energy $poly $hi]
    set out {}
    foreach e [ticks [expr {min($elo, $ehi)}] [expr {max($elo, $ehi)}]] {
        # Bisection for the channel of energy e.
        set a $lo
        set b $hi
        for {set i 0} {$i < 50} {incr i} {
            set m [expr {($a + $b) / 2.0}]
            if {($elo < $ehi) == ([energy $poly $m] < $e)} {set a $m} else {set b $m}
        }
        lappend out [list $a [label $e]]
    }
    return $out
}

# Maps counts to heights 0..1: linear from min(0, lowest) to the largest count, or
# logarithmic from 0.5 so that a single count still shows.
proc ::spectrumview::countScale {model log} {
    set lo [dict get $model min]
    set hi [dict get $model max]
    if {$log} {
        set top [expr {10.0 ** ceil(log10(max(1.0, $hi)))}]
        return [list log 0.5 $top]
    }
    if {$hi <= $lo} {set hi [expr {$lo + 1}]}
    list linear $lo [expr {double($hi)}]
}

proc ::spectrumview::height {scale v} {
    lassign $scale kind lo hi
    if {$kind eq "log"} {
        if {$v < $lo} {return 0.0}
        return [expr {min(1.0, log($v / $lo) / log($hi / $lo))}]
    }
    expr {min(1.0, max(0.0, ($v - $lo) / ($hi - $lo)))}
}

# Count ticks of a scale as {height label} pairs.
proc ::spectrumview::countTicks {scale} {
    lassign $scale kind lo hi
    if {$kind eq "log"} {
        set out {}
        for {set v 1.0} {$v <= $hi} {set v [expr {$v * 10}]} {
            lappend out [list [height $scale $v] [label $v]]
        }
        return $out
    }
    lmap t [ticks $lo $hi 5] {list [height $scale $t] [label $t]}
}

# ---- colour map ----

proc ::spectrumview::colour {f} {
    variable palette
    variable anchors
    if {![llength $palette]} {
        set n [expr {[llength $anchors] - 1}]
        for {set i 0} {$i < 256} {incr i} {
            set t [expr {$i / 255.0 * $n}]
            set k [expr {min($n - 1, int($t))}]
            set u [expr {$t - $k}]
            set rgb [lmap a [lindex $anchors $k] b [lindex $anchors $k+1] {
                expr {round($a + ($b - $a) * $u)}
            }]
            lappend palette [format #%02x%02x%02x {*}$rgb]
        }
    }
    lindex $palette [expr {int($f * 255 + 0.5)}]
}

# Pixel offsets 0..pixels of the block edges of dimension d.
proc ::spectrumview::pixelEdges {model d pixels} {
    set edges [dict get $model edges$d]
    set lo [lindex $edges 0]
    set span [expr {double([lindex $edges end] - $lo)}]
    lmap e $edges {expr {int(round(($e - $lo) / $span * $pixels))}}
}

# The count of each of the pixels columns of a 1-D model: the largest of the blocks that
# reach into the column, so that a block spread over two columns shows in both and a peak
# is never lost between them.
proc ::spectrumview::columns {model pixels} {
    set edges [dict get $model edges1]
    set lo [lindex $edges 0]
    set f [expr {double($pixels) / ([lindex $edges end] - $lo)}]
    set out [lrepeat $pixels {}]
    foreach v [dict get $model values] a [lrange $edges 0 end-1] b [lrange $edges 1 end] {
        set first [expr {int(($a - $lo) * $f)}]
        set last [expr {min($pixels - 1, int(ceil(($b - $lo) * $f)) - 1)}]
        for {set x $first} {$x <= $last} {incr x} {
            set old [lindex $out $x]
            if {$old eq "" || $v > $old} {lset out $x $v}
        }
    }
    return $out
}

# A photo of width x height pixels showing a 2-D model with logarithmic colours; zero and
# negative counts stay paper white.
proc ::spectrumview::mapImage {model width height} {
    variable paper
    set scale [countScale $model 1]
    # For each pixel column the block of dimension 1 it shows, likewise for pixel rows.
    set cols {}
    set px [pixelEdges $model 1 $width]
    for {set b 0} {$b < [llength $px] - 1} {incr b} {
        set n [expr {max(1, [lindex $px $b+1] - [lindex $px $b])}]
        lappend cols {*}[lrepeat $n $b]
    }
    set cols [lrange $cols 0 $width-1]
    set rows {}
    set py [pixelEdges $model 2 $height]
    set values [dict get $model values]
    for {set b 0} {$b < [llength $py] - 1} {incr b} {
        set shades [lmap row $values {
            set v [lindex $row $b]
            expr {$v >= 1 ? [colour [height $scale $v]] : $paper}
        }]
        set line [lmap c $cols {lindex $shades $c}]
        set n [expr {max(1, [lindex $py $b+1] - [lindex $py $b])}]
        lappend rows {*}[lrepeat $n $line]
    }
    # Dimension 2 grows upwards: its first blocks are the photo's last rows.
    set img [image create photo -width $width -height $height]
    $img put [lreverse [lrange $rows 0 $height-1]]
    return $img
}

# ---- labelled pictures ----

# Plot area {x0 y0 x1 y1} (x1, y1 exclusive) in a picture of width x height.
proc ::spectrumview::plotArea {width height} {
    variable margin
    dict with margin {}
    list $left $top [expr {$width - $right}] [expr {$height - $bottom}]
}

# Writes a labelled PNG of a spectrum: plot with axes, tick numbers, the spectrum's name and
# its first information text. Options: -width, -height (pixels), -log (1-D count axis; 2-D
# colours are always logarithmic), -axis channel or energy.
proc ::spectrumview::png {name file args} {
    variable ink
    variable paper
    variable bars
    set opts [dict merge {-width 800 -height 500 -log 0 -axis channel} $args]
    if {[dict size $opts] != 4} {
        error "spectrumview::png: unknown option in \"$args\": should be -width, -height, -log or -axis"
    }
    dict with opts {}
    if {![string is integer -strict ${-width}] || ![string is integer -strict ${-height}]
        || ${-width} < 200 || ${-height} < 150 || ${-width} > 20000 || ${-height} > 20000} {
        error "spectrumview::png: width and height must be whole numbers from 200 x 150 to 20000"
    }
    if {![string is boolean -strict ${-log}]} {
        error "spectrumview::png: -log wants a boolean, not \"${-log}\""
    }
    lassign [plotArea ${-width} ${-height}] x0 y0 x1 y1
    set pw [expr {$x1 - $x0}]
    set ph [expr {$y1 - $y0}]
    set model [load $name $pw $ph]
    set img [image create photo -width ${-width} -height ${-height}]
    try {
        $img put $paper -to 0 0 ${-width} ${-height}
        if {[dict get $model dims] == 1} {
            set scale [countScale $model ${-log}]
            set x $x0
            foreach v [columns $model $pw] {
                set top [expr {$y1 - int(round([height $scale $v] * $ph))}]
                if {$top < $y1} {$img put $bars -to $x $top [expr {$x + 1}] $y1}
                incr x
            }
            foreach t [countTicks $scale] {
                lassign $t f text
                set y [expr {$y1 - int(round($f * $ph))}]
                $img put $ink -to [expr {$x0 - 6}] $y $x0 [expr {$y + 1}]
                photoText $img [expr {$x0 - 9 - [textWidth $text 2]}] [expr {$y - 7}] $text $ink 2
            }
        } else {
            set map [mapImage $model $pw $ph]
            $img copy $map -to $x0 $y0
            image delete $map
            drawTicks $img $model 2 ${-axis} $x0 $y0 $x1 $y1
        }
        drawTicks $img $model 1 ${-axis} $x0 $y0 $x1 $y1
        # Frame of the plot area.
        $img put $ink -to [expr {$x0 - 1}] [expr {$y0 - 1}] [expr {$x1 + 1}] $y0
        $img put $ink -to [expr {$x0 - 1}] $y1 [expr {$x1 + 1}] [expr {$y1 + 1}]
        $img put $ink -to [expr {$x0 - 1}] $y0 $x0 $y1
        $img put $ink -to $x1 $y0 [expr {$x1 + 1}] $y1
        set title [file tail $name]
        set info [information $name]
        set x [photoText $img $x0 12 $title $ink 2]
        if {$info ne ""} {photoText $img [expr {$x + 24}] 16 $info "#404040"}
        $img write $file -format png
    } finally {
        image delete $img
    }
    return $file
}

# Ticks and numbers of dimension d drawn into a photo: below the plot for dimension 1, left
# of it for dimension 2.
proc ::spectrumview::drawTicks {img model d axis x0 y0 x1 y1} {
    variable ink
    set edges [dict get $model edges$d]
    set lo [lindex $edges 0]
    set span [expr {double([lindex $edges end] - $lo)}]
    foreach t [axisTicks $model $d $axis] {
        lassign $t ch text
        if {$d == 1} {
            set x [expr {$x0 + int(round(($ch - $lo) / $span * ($x1 - $x0)))}]
            if {$x >= $x1} {set x [expr {$x1 - 1}]}
            $img put $ink -to $x $y1 [expr {$x + 1}] [expr {$y1 + 6}]
            photoText $img [expr {$x - [textWidth $text 2] / 2}] [expr {$y1 + 10}] $text $ink 2
        } else {
            set y [expr {$y1 - 1 - int(round(($ch - $lo) / $span * ($y1 - $y0)))}]
            if {$y < $y0} {set y $y0}
            $img put $ink -to [expr {$x0 - 6}] $y $x0 [expr {$y + 1}]
            photoText $img [expr {$x0 - 9 - [textWidth $text 2]}] [expr {$y - 7}] $text $ink 2
        }
    }
    set what [expr {$axis eq "energy" && [llength [calibration [dict get $model name] $d]]
                    ? "energy" : "channel"}]
    if {$d == 1} {
        photoText $img [expr {$x1 - [textWidth $what]}] [expr {$y1 + 30}] $what $ink
    }
}

# ---- the widget ----

# Creates a widget showing a spectrum and returns its path. Options: -width, -height (of the
# canvas), -log (1-D count axis), -axis channel or energy, -refresh ms (re-read the spectrum
# every ms milliseconds; 0 never). Drag across a 1-D plot to zoom in on those channels;
# the right button or a double click shows the whole spectrum again.
proc ::spectrumview::view {path name args} {
    variable views
    set opts [dict merge {-width 800 -height 400 -log 0 -axis channel -refresh 0} $args]
    if {[dict size $opts] != 5} {
        error "spectrumview::view: unknown option in \"$args\": should be -width, -height, -log, -axis or -refresh"
    }
    # Fails early on a missing spectrum, before any window exists.
    ::Spectrum::Details $name
    frame $path
    canvas $path.c -width [dict get $opts -width] -height [dict get $opts -height] \
        -background white -highlightthickness 0
    pack $path.c -fill both -expand 1
    set views($path) [dict create name $name opts $opts zoom {} max 0 timer {} drag {}]
    bind $path.c <Configure> [list ::spectrumview::redraw $path]
    bind $path.c <ButtonPress-1> [list ::spectrumview::dragStart $path %x]
    bind $path.c <B1-Motion> [list ::spectrumview::dragMove $path %x]
    bind $path.c <ButtonRelease-1> [list ::spectrumview::dragEnd $path %x]
    bind $path.c <ButtonPress-3> [list ::spectrumview::zoom $path]
    bind $path.c <Double-Button-1> [list ::spectrumview::zoom $path]
    bind $path <Destroy> [list ::spectrumview::forget $path]
    configure $path {*}$opts
    return $path
}

# Changes options of a view (those of view), or returns them without arguments.
proc ::spectrumview::configure {path args} {
    variable views
    if {![llength $args]} {return [dict get $views($path) opts]}
    set opts [dict merge [dict get $views($path) opts] $args]
    if {[dict size $opts] != 5} {error "spectrumview::configure: unknown option in \"$args\""}
    dict set views($path) opts $opts
    $path.c configure -width [dict get $opts -width] -height [dict get $opts -height]
    after cancel [dict get $views($path) timer]
    dict set views($path) timer {}
    redraw $path
    return
}

# Largest count drawn by the view's last drawing.
proc ::spectrumview::drawn {path} {
    variable views
    dict get $views($path) max
}

# Shows channels first to last of a 1-D view, or the whole spectrum without them.
proc ::spectrumview::zoom {path args} {
    variable views
    if {[llength $args] == 2} {
        lassign $args a b
        dict set views($path) zoom [list $a [expr {$b - $a + 1}]]
    } else {
        dict set views($path) zoom {}
    }
    redraw $path
}

proc ::spectrumview::forget {path} {
    variable views
    if {[info exists views($path)]} {
        after cancel [dict get $views($path) timer]
        catch {image delete [dict get $views($path) image]}
        unset views($path)
    }
}

# Canvas x to channel of the view's last drawing.
proc ::spectrumview::channelAt {path x} {
    variable views
    lassign [dict get $views($path) area] x0 y0 x1 y1 lo hi
    set f [expr {max(0.0, min(1.0, double($x - $x0) / ($x1 - $x0)))}]
    expr {min($hi - 1, int($lo + $f * ($hi - $lo)))}
}

proc ::spectrumview::dragStart {path x} {
    variable views
    dict set views($path) drag $x
}

proc ::spectrumview::dragMove {path x} {
    variable views
    set from [dict get $views($path) drag]
    if {$from eq "" || [dict get $views($path) dims] != 1} return
    lassign [dict get $views($path) area] x0 y0 x1 y1
    $path.c delete drag
    $path.c create rectangle $from $y0 $x $y1 -outline "#c03030" -dash {4 2} -tags drag
}

proc ::spectrumview::dragEnd {path x} {
    variable views
    set from [dict get $views($path) drag]
    dict set views($path) drag {}
    $path.c delete drag
    if {$from eq "" || abs($x - $from) < 4 || [dict get $views($path) dims] != 1} return
    set a [channelAt $path [expr {min($x, $from)}]]
    set b [channelAt $path [expr {max($x, $from)}]]
    if {$b > $a} {zoom $path $a $b}
}

# Reads the spectrum again and draws it at the canvas's present size; schedules the next
# refresh when one is asked for. A failing read (the spectrum is being replaced, say) shows
# its message in place of the plot instead of stopping the refreshes.
proc ::spectrumview::redraw {path} {
    variable views
    variable ink
    variable bars
    if {![info exists views($path)]} return
    # A redraw for a resize must not start a second chain of refreshes beside the first.
    after cancel [dict get $views($path) timer]
    set c $path.c
    set opts [dict get $views($path) opts]
    set width [winfo width $c]
    set height [winfo height $c]
    if {$width < 50} {set width [dict get $opts -width]}
    if {$height < 50} {set height [dict get $opts -height]}
    lassign [plotArea $width $height] x0 y0 x1 y1
    set pw [expr {$x1 - $x0}]
    set ph [expr {$y1 - $y0}]
    set name [dict get $views($path) name]
    $c delete all
    if {[catch {load $name $pw $ph [dict get $views($path) zoom]} model]} {
        set message $model
        catch {set message "$model [lindex [::Spectrum::Error $model] 0]"}
        $c create text [expr {$width / 2}] [expr {$height / 2}] -text "$name: $message"
    } else {
        dict set views($path) max [dict get $model max]
        dict set views($path) dims [dict get $model dims]
        set edges1 [dict get $model edges1]
        dict set views($path) area [list $x0 $y0 $x1 $y1 [lindex $edges1 0] [lindex $edges1 end]]
        if {[dict get $model dims] == 1} {
            set scale [countScale $model [dict get $opts -log]]
            set px [pixelEdges $model 1 $pw]
            set points {}
            foreach v [dict get $model values] a [lrange $px 0 end-1] b [lrange $px 1 end] {
                set y [expr {$y1 - [height $scale $v] * $ph}]
                lappend points [expr {$x0 + $a}] $y [expr {$x0 + max($b, $a + 1)}] $y
            }
            $c create line {*}$points -fill $bars -tags spectrum
            foreach t [countTicks $scale] {
                lassign $t f text
                set y [expr {$y1 - $f * $ph}]
                $c create line [expr {$x0 - 6}] $y $x0 $y -fill $ink
                $c create text [expr {$x0 - 9}] $y -text $text -anchor e
            }
        } else {
            set map [mapImage $model $pw $ph]
            # The previous map of this view goes when the new one is shown.
            catch {image delete [dict get $views($path) image]}
            dict set views($path) image $map
            $c create image $x0 $y0 -image $map -anchor nw -tags spectrum
            canvasTicks $c $model 2 [dict get $opts -axis] $x0 $y0 $x1 $y1
        }
        canvasTicks $c $model 1 [dict get $opts -axis] $x0 $y0 $x1 $y1
        $c create rectangle [expr {$x0 - 1}] [expr {$y0 - 1}] $x1 $y1 -outline $ink
        set info [information $name]
        $c create text $x0 [expr {$y0 - 24}] -anchor w \
            -text [string trim "[file tail $name]    $info"]
    }
    set ms [dict get $opts -refresh]
    if {[string is integer -strict $ms] && $ms > 0} {
        dict set views($path) timer [after $ms [list ::spectrumview::redraw $path]]
    }
}

proc ::spectrumview::canvasTicks {c model d axis x0 y0 x1 y1} {
    variable ink
    set edges [dict get $model edges$d]
    set lo [lindex $edges 0]
    set span [expr {double([lindex $edges end] - $lo)}]
    foreach t [axisTicks $model $d $axis] {
        lassign $t ch text
        if {$d == 1} {
            set x [expr {$x0 + ($ch - $lo) / $span * ($x1 - $x0)}]
            $c create line $x $y1 $x [expr {$y1 + 6}] -fill $ink
            $c create text $x [expr {$y1 + 9}] -text $text -anchor n
        } else {
            set y [expr {$y1 - ($ch - $lo) / $span * ($y1 - $y0)}]
            $c create line [expr {$x0 - 6}] $y $x0 $y -fill $ink
            $c create text [expr {$x0 - 9}] $y -text $text -anchor e
        }
    }
    if {$d == 1} {
        set what [expr {$axis eq "energy" && [llength [calibration [dict get $model name] 1]]
                        ? "energy" : "channel"}]
        $c create text $x1 [expr {$y1 + 28}] -text $what -anchor ne
    }
}
