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
# with logarithmic colours and a colour scale, dimension 1 across and dimension 2 upwards.
# Whenever a drawn bin stands for several channels, the view and the PNG say so: the bin is
# the largest of them, and a flat spectrum read that way looks higher than it is. The
# pointer's readout gives the stored count of the one channel under it, never a bin's.

package require Tk 8.6-
package require VaraVodEdedor 1.0
package provide SpectrumView 1.0

source [file join [file dirname [info script]] font.tcl]

namespace eval ::spectrumview {
    namespace export view png configure drawn zoom window
    # Pixels between the picture's edges and the plot area: room for the title above, the
    # count numbers on the left and the channel numbers below. A 2-D map keeps mapRight on
    # its right for the colour scale and its numbers.
    variable margin {left 92 right 24 top 44 bottom 46}
    variable mapRight 96
    variable ink "#000000"
    variable paper "#ffffff"
    variable bars "#1f4e9c"
    # The block-maximum note, and the pointer's cross-hair.
    variable warn "#a01c1c"
    variable hair "#404040"
    # The library's colour map from the lowest count upwards, in 256 steps, made once.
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
# one per block of dimension 1, each holding the blocks of dimension 2 -- plus min and max,
# blocks (the channels of a whole block, per dimension) and poly1 (and poly2), the
# calibration coefficients of each dimension or {}.
# Counts arrive as floats, so that no stored type wraps. A spectrum that was never written
# reads as zeros, as a sorter's fresh spectrum should look.
proc ::spectrumview::load {name width height {window {}}} {
    lassign [::Spectrum::Details $name] dims bases ranges layouts types
    if {$dims != 1 && $dims != 2} {
        error "spectrumview: $name has $dims dimensions; only 1 and 2 can be shown"
    }
    # Dimensions the window leaves out are shown whole.
    set whole {}
    foreach b $bases r $ranges {lappend whole $b $r}
    set window [concat $window [lrange $whole [llength $window] end]]
    set model [dict create name $name dims $dims type [lindex $types 0] window $window]
    lassign $window f1 n1 f2 n2
    set c1 [compression $n1 $width]
    set segs1 [segments $f1 $n1 $c1]
    dict set model edges1 [edges $segs1]
    dict set model blocks $c1
    for {set d 1} {$d <= $dims} {incr d} {
        dict set model poly$d [calibration $name $d]
    }
    try {
        if {$dims == 1} {
            set values {}
            foreach s $segs1 {
                lappend values {*}[::Spectrum::Read1DText $name {*}$s 6]
            }
        } else {
            set c2 [compression $n2 $height]
            set segs2 [segments $f2 $n2 $c2]
            dict set model edges2 [edges $segs2]
            dict lappend model blocks $c2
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

# Calibration coefficients of dimension d as the library reads the text, or {} when the text
# is absent or of another form.
proc ::spectrumview::calibration {name d} {
    if {[catch {::Spectrum::Calibration $name $d} coefficients]} {return {}}
    return $coefficients
}

# ---- scales ----

# A count as short text: whole numbers without a fraction.
proc ::spectrumview::label {v} {
    if {$v == round($v) && abs($v) < 1e15} {return [expr {wide(round($v))}]}
    return [format %.4g $v]
}

# Ticks along the channel axis of dimension d as {channel label} pairs, by the library's rule:
# channel k covers [k, k + 1), and with an energy calibration the labels are round energies
# placed where the calibration gives them.
proc ::spectrumview::axisTicks {model d axis} {
    set edges [dict get $model edges$d]
    set poly [expr {$axis eq "energy" ? [dict get $model poly$d] : {}}]
    ::Spectrum::AxisTicks [lindex $edges 0] [lindex $edges end] 6 $poly
}

# Maps counts to heights 0..1 on the library's count axis: linear from min(0, lowest) with
# headroom above the largest count, or logarithmic from half a count's decade so that a
# single count still shows. The axis's ticks come along as a fourth element.
proc ::spectrumview::countScale {model log} {
    set lo [dict get $model min]
    set hi [dict get $model max]
    set smallest 1.0
    # Counts below 1 are floats' alone; whole counts start the axis at half a count.
    if {$log && [dict get $model type] == 6} {
        set positive [lmap v [concat {*}[dict get $model values]] {
            if {$v > 0} {set v} else continue
        }]
        if {[llength $positive]} {set smallest [tcl::mathfunc::min {*}$positive]}
    }
    if {!$log && $hi <= $lo} {set hi [expr {$lo + 1}]}
    lassign [::Spectrum::CountTicks $lo $hi $smallest $log] lo hi ticks
    list [expr {$log ? "log" : "linear"}] $lo $hi $ticks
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
    lmap t [lindex $scale 3] {
        lassign $t v text
        list [height $scale $v] $text
    }
}

# ---- colour map ----

proc ::spectrumview::colour {f} {
    variable palette
    if {![llength $palette]} {
        for {set i 0} {$i < 256} {incr i} {
            lappend palette [::Spectrum::MapColour [expr {$i / 255.0}]]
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

# The note for a model whose drawn bins each stand for several channels, or "".
proc ::spectrumview::blockNote {model} {
    set blocks [dict get $model blocks]
    if {[tcl::mathfunc::max {*}$blocks] == 1} {return ""}
    if {[llength $blocks] == 1} {return "each bin: max of $blocks channels"}
    return "each cell: max of [join $blocks { x }] channels"
}

# Channels a to b as text: "a-b", or "a" alone.
proc ::spectrumview::span {a b} {
    expr {$a == $b ? $a : "$a-$b"}
}

# A status code with its message, or any other error message as it is.
proc ::spectrumview::describe {message} {
    catch {set message "$message [lindex [::Spectrum::Error $message] 0]"}
    return $message
}

# The readout for channels chs (one per dimension) of a model: the channels, their energies
# where a calibration gives them, and the stored count of that channel, read on its own.
# Where the drawn bin is the largest of several channels, the bin and its count follow, so
# that the two are never taken for each other.
proc ::spectrumview::readout {model chs} {
    set name [dict get $model name]
    set parts [list "channel [join $chs {, }]"]
    set energies {}
    set calibrated 0
    foreach ch $chs d {1 2} {
        if {$ch eq ""} break
        set poly [dict get $model poly$d]
        if {[llength $poly]} {
            lappend energies [format %.6g [::Spectrum::Energy $poly $ch]]
            set calibrated 1
        } else {
            lappend energies -
        }
    }
    if {$calibrated} {lappend parts "energy [join $energies {, }]"}
    set one [lrepeat [llength $chs] 1]
    set window [concat {*}[lmap ch $chs {list $ch 1}]]
    set read [expr {[llength $chs] == 1 ? "::Spectrum::Read1DText" : "::Spectrum::Read2DText"}]
    try {
        lappend parts "count [lindex [$read $name {*}$window {*}$one [dict get $model type]] 0]"
    } trap {} {message} {
        # A spectrum never written holds zeros.
        lappend parts [expr {$message eq "0x30008" ? "count 0" : "count: [describe $message]"}]
    }
    if {[tcl::mathfunc::max {*}[dict get $model blocks]] > 1} {
        set spans {}
        set value [dict get $model values]
        foreach ch $chs d {1 2} {
            if {$ch eq ""} break
            set edges [dict get $model edges$d]
            set b [lsearch -bisect -integer $edges $ch]
            lappend spans [span [lindex $edges $b] [expr {[lindex $edges $b+1] - 1}]]
            set value [lindex $value $b]
        }
        set what [expr {[llength $chs] == 1 ? "bin" : "cell"}]
        lappend parts "($what [join $spans {, }]: max [label $value])"
    }
    join $parts "   "
}

# ---- colour scale ----

# Place {x0 y0 x1 y1} of the colour scale beside a 2-D plot area.
proc ::spectrumview::barArea {x0 y0 x1 y1} {
    list [expr {$x1 + 14}] $y0 [expr {$x1 + 28}] $y1
}

# Pixel row, from the top of the bar, of a height 0..1 on a bar of the given rows.
proc ::spectrumview::barRow {f rows} {
    expr {int(round((1.0 - $f) * ($rows - 1)))}
}

# Numbers of the colour scale as {height label} pairs: the powers of ten of the map's
# logarithmic scale, from 10000 on written 1e4, 1e5 ... so that they fit beside the bar.
proc ::spectrumview::barTicks {scale} {
    lmap t [countTicks $scale] {
        lassign $t f text
        if {$text >= 10000} {set text 1e[expr {int(round(log10($text)))}]}
        list $f $text
    }
}

# A photo of width x height pixels of the colour scale: each row in the colour that mapImage
# gives a count of that row's height, the top row the scale's top. Heights below a single
# count stay paper white, as empty cells of the map do.
proc ::spectrumview::barImage {scale width height} {
    variable paper
    set lowest [height $scale 1]
    set rows {}
    for {set r 0} {$r < $height} {incr r} {
        set f [expr {double($height - 1 - $r) / max(1, $height - 1)}]
        lappend rows [lrepeat $width [expr {$f >= $lowest ? [colour $f] : $paper}]]
    }
    set img [image create photo -width $width -height $height]
    $img put $rows
    return $img
}

# ---- labelled pictures ----

# Plot area {x0 y0 x1 y1} (x1, y1 exclusive) in a picture of width x height of a spectrum of
# dims dimensions.
proc ::spectrumview::plotArea {width height dims} {
    variable margin
    variable mapRight
    dict with margin {}
    if {$dims == 2} {set right $mapRight}
    list $left $top [expr {$width - $right}] [expr {$height - $bottom}]
}

# A one-pixel frame in a photo just outside the area x0 y0 x1 y1 (x1, y1 exclusive).
proc ::spectrumview::photoFrame {img x0 y0 x1 y1} {
    variable ink
    $img put $ink -to [expr {$x0 - 1}] [expr {$y0 - 1}] [expr {$x1 + 1}] $y0
    $img put $ink -to [expr {$x0 - 1}] $y1 [expr {$x1 + 1}] [expr {$y1 + 1}]
    $img put $ink -to [expr {$x0 - 1}] $y0 $x0 $y1
    $img put $ink -to $x1 $y0 [expr {$x1 + 1}] $y1
}

# Writes a labelled PNG of a spectrum: plot with axes, tick numbers, the spectrum's name and
# its first information text; a 2-D map gets its colour scale, and a plot of block maxima
# says so below its channel numbers. Options: -width, -height (pixels), -log (1-D count
# axis; 2-D colours are always logarithmic), -axis channel or energy.
proc ::spectrumview::png {name file args} {
    variable ink
    variable paper
    variable bars
    variable warn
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
    set dims [lindex [::Spectrum::Details $name] 0]
    lassign [plotArea ${-width} ${-height} $dims] x0 y0 x1 y1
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
            drawScale $img $model $x0 $y0 $x1 $y1
        }
        drawTicks $img $model 1 ${-axis} $x0 $y0 $x1 $y1
        photoFrame $img $x0 $y0 $x1 $y1
        set note [blockNote $model]
        if {$note ne ""} {
            # Large where it clears the axis name at the right, small where it would not.
            set size [expr {$x0 + [textWidth $note 2] + 60 < $x1 ? 2 : 1}]
            photoText $img $x0 [expr {$y1 + 30}] $note $warn $size
        }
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
    set what [expr {$axis eq "energy" && [llength [dict get $model poly$d]]
                    ? "energy (keV)" : "channel"}]
    if {$d == 1} {
        photoText $img [expr {$x1 - [textWidth $what]}] [expr {$y1 + 30}] $what $ink
    }
}

# The colour scale of a 2-D map drawn into a photo beside the plot area.
proc ::spectrumview::drawScale {img model x0 y0 x1 y1} {
    variable ink
    lassign [barArea $x0 $y0 $x1 $y1] bx0 by0 bx1 by1
    set scale [countScale $model 1]
    set bar [barImage $scale [expr {$bx1 - $bx0}] [expr {$by1 - $by0}]]
    $img copy $bar -to $bx0 $by0
    image delete $bar
    photoFrame $img $bx0 $by0 $bx1 $by1
    foreach t [barTicks $scale] {
        lassign $t f text
        set y [expr {$by0 + [barRow $f [expr {$by1 - $by0}]]}]
        $img put $ink -to $bx1 $y [expr {$bx1 + 5}] [expr {$y + 1}]
        photoText $img [expr {$bx1 + 8}] [expr {$y - 7}] $text $ink 2
    }
    photoText $img $bx0 [expr {$by0 - 12}] counts $ink
}

# ---- the widget ----

# Creates a widget showing a spectrum and returns its path. Options: -width, -height (of the
# canvas), -log (1-D count axis), -axis channel or energy, -refresh ms (re-read the spectrum
# every ms milliseconds; 0 never). Below the plot a readout gives the channel, energy and
# stored count under the pointer. Drag across a 1-D plot, or a rectangle on a 2-D map, to
# zoom in on those channels; the right button or a double click shows the whole spectrum
# again.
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
    ::label $path.readout -anchor w -font TkFixedFont -text ""
    pack $path.readout -side bottom -fill x
    pack $path.c -fill both -expand 1
    # model and area are those of the last drawing that succeeded; area is empty while a
    # failure is shown, so that the pointer and drags have nothing to act on.
    set views($path) [dict create name $name opts $opts zoom {} timer {} drag {} \
                          pointer {} images {} model {} area {}]
    bind $path.c <Configure> [list ::spectrumview::redraw $path]
    bind $path.c <Motion> [list ::spectrumview::pointer $path %x %y]
    bind $path.c <Leave> [list ::spectrumview::pointer $path {} {}]
    bind $path.c <ButtonPress-1> [list ::spectrumview::dragStart $path %x %y]
    bind $path.c <B1-Motion> [list ::spectrumview::dragMove $path %x %y]
    bind $path.c <ButtonRelease-1> [list ::spectrumview::dragEnd $path %x %y]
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

# Largest count drawn by the view's last drawing (of block maxima, when it read blocks).
proc ::spectrumview::drawn {path} {
    variable views
    set model [dict get $views($path) model]
    expr {$model eq "" ? 0 : [dict get $model max]}
}

# Window {first1 count1 ?first2 count2?} shown by the view's last drawing.
proc ::spectrumview::window {path} {
    variable views
    set model [dict get $views($path) model]
    expr {$model eq "" ? "" : [dict get $model window]}
}

# Shows channels first to last of a view's dimension 1 (and first2 to last2 of dimension 2;
# without them dimension 2 is shown whole), or the whole spectrum without any.
proc ::spectrumview::zoom {path args} {
    variable views
    if {[llength $args] % 2 || [llength $args] > 4} {
        error "wrong # args: should be \"spectrumview::zoom path ?first last? ?first2 last2?\""
    }
    set window {}
    foreach {a b} $args {
        foreach v [list $a $b] {
            if {![string is integer -strict $v]} {
                error "spectrumview::zoom: channel \"$v\" is not a whole number"
            }
        }
        if {$b < $a} {error "spectrumview::zoom: last channel $b comes before first channel $a"}
        lappend window $a [expr {$b - $a + 1}]
    }
    dict set views($path) zoom $window
    redraw $path
}

proc ::spectrumview::forget {path} {
    variable views
    if {[info exists views($path)]} {
        after cancel [dict get $views($path) timer]
        foreach img [dict get $views($path) images] {image delete $img}
        unset views($path)
    }
}

# Channel of dimension d under canvas pixel pos (an x for dimension 1, a y for dimension 2)
# in the view's last drawing. It is taken at the pixel's centre, which makes it the channel
# drawn there; pixels off the plot give its first or last channel.
proc ::spectrumview::channelAt {path d pos} {
    variable views
    lassign [dict get $views($path) area] x0 y0 x1 y1
    set edges [dict get $views($path) model edges$d]
    set lo [lindex $edges 0]
    set hi [lindex $edges end]
    set f [expr {$d == 1 ? ($pos + 0.5 - $x0) / double($x1 - $x0)
                         : ($y1 - $pos - 0.5) / double($y1 - $y0)}]
    expr {min($hi - 1, $lo + int(max(0.0, $f) * ($hi - $lo)))}
}

# Shows the readout and the cross-hair for the pointer at canvas x y, or clears them when
# the pointer is off the plot (x empty: it left the canvas).
proc ::spectrumview::pointer {path x y} {
    variable views
    variable hair
    if {![info exists views($path)]} return
    set c $path.c
    $c delete hair
    dict set views($path) pointer [expr {$x eq "" ? {} : [list $x $y]}]
    set text ""
    set area [dict get $views($path) area]
    lassign $area x0 y0 x1 y1
    if {$x ne "" && [llength $area] && $x >= $x0 && $x < $x1 && $y >= $y0 && $y < $y1} {
        set model [dict get $views($path) model]
        set chs [list [channelAt $path 1 $x]]
        $c create line $x $y0 $x $y1 -fill $hair -dash {3 3} -tags hair
        if {[dict get $model dims] == 2} {
            lappend chs [channelAt $path 2 $y]
            $c create line $x0 $y $x1 $y -fill $hair -dash {3 3} -tags hair
        }
        set text [readout $model $chs]
    }
    $path.readout configure -text $text
}

proc ::spectrumview::dragStart {path x y} {
    variable views
    dict set views($path) drag [list $x $y]
}

proc ::spectrumview::dragMove {path x y} {
    variable views
    pointer $path $x $y
    set from [dict get $views($path) drag]
    set area [dict get $views($path) area]
    if {$from eq "" || ![llength $area]} return
    lassign $area x0 y0 x1 y1
    lassign $from fx fy
    # A 1-D plot is zoomed along channels only: the band covers the plot's height.
    if {[dict get $views($path) model dims] == 1} {
        set fy $y0
        set y $y1
    }
    $path.c delete drag
    $path.c create rectangle $fx $fy $x $y -outline "#c03030" -dash {4 2} -tags drag
}

# Zooms in on the channels a drag crossed. A dimension the drag crossed by fewer than 4
# pixels, or within one channel, keeps the channels it shows; when both do, nothing changes.
proc ::spectrumview::dragEnd {path x y} {
    variable views
    set from [dict get $views($path) drag]
    dict set views($path) drag {}
    $path.c delete drag
    if {$from eq "" || ![llength [dict get $views($path) area]]} return
    set model [dict get $views($path) model]
    set shown [dict get $model window]
    set changed 0
    set window {}
    foreach d {1 2} p $from q [list $x $y] {
        if {$d > [dict get $model dims]} break
        set a [channelAt $path $d [expr {min($p, $q)}]]
        set b [channelAt $path $d [expr {max($p, $q)}]]
        if {$a > $b} {lassign [list $b $a] a b}
        if {abs($q - $p) >= 4 && $b > $a} {
            set changed 1
        } else {
            lassign [lrange $shown [expr {2 * $d - 2}] end] a n
            set b [expr {$a + $n - 1}]
        }
        lappend window $a $b
    }
    if {$changed} {zoom $path {*}$window}
}

# Reads the spectrum again and draws it at the canvas's present size; schedules the next
# refresh when one is asked for. A failing read (the spectrum is being replaced, say) shows
# its message in place of the plot instead of stopping the refreshes.
proc ::spectrumview::redraw {path} {
    variable views
    variable ink
    variable bars
    variable warn
    if {![info exists views($path)]} return
    # A redraw for a resize must not start a second chain of refreshes beside the first.
    after cancel [dict get $views($path) timer]
    set c $path.c
    set opts [dict get $views($path) opts]
    set width [winfo width $c]
    set height [winfo height $c]
    if {$width < 50} {set width [dict get $opts -width]}
    if {$height < 50} {set height [dict get $opts -height]}
    set name [dict get $views($path) name]
    $c delete all
    foreach img [dict get $views($path) images] {image delete $img}
    dict set views($path) images {}
    dict set views($path) area {}
    if {[catch {
        lassign [plotArea $width $height [lindex [::Spectrum::Details $name] 0]] x0 y0 x1 y1
        load $name [expr {$x1 - $x0}] [expr {$y1 - $y0}] [dict get $views($path) zoom]
    } model]} {
        $c create text [expr {$width / 2}] [expr {$height / 2}] \
            -text "$name: [describe $model]"
    } else {
        set pw [expr {$x1 - $x0}]
        set ph [expr {$y1 - $y0}]
        dict set views($path) model $model
        dict set views($path) area [list $x0 $y0 $x1 $y1]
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
            dict lappend views($path) images $map
            $c create image $x0 $y0 -image $map -anchor nw -tags spectrum
            canvasTicks $c $model 2 [dict get $opts -axis] $x0 $y0 $x1 $y1
            canvasScale $path $model $x0 $y0 $x1 $y1
        }
        canvasTicks $c $model 1 [dict get $opts -axis] $x0 $y0 $x1 $y1
        $c create rectangle [expr {$x0 - 1}] [expr {$y0 - 1}] $x1 $y1 -outline $ink
        set note [blockNote $model]
        if {$note ne ""} {
            $c create text $x0 [expr {$y1 + 28}] -text $note -anchor nw -fill $warn -tags note
        }
        set info [information $name]
        $c create text $x0 [expr {$y0 - 24}] -anchor w \
            -text [string trim "[file tail $name]    $info"]
    }
    # The readout follows the new counts under a pointer that stays put.
    lassign [dict get $views($path) pointer] x y
    pointer $path $x $y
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
        set what [expr {$axis eq "energy" && [llength [dict get $model poly1]]
                        ? "energy (keV)" : "channel"}]
        $c create text $x1 [expr {$y1 + 28}] -text $what -anchor ne
    }
}

# The colour scale of a 2-D map drawn on a view's canvas beside the plot area, its items
# tagged colourscale and its numbers also scalenumber.
proc ::spectrumview::canvasScale {path model x0 y0 x1 y1} {
    variable views
    variable ink
    set c $path.c
    lassign [barArea $x0 $y0 $x1 $y1] bx0 by0 bx1 by1
    set scale [countScale $model 1]
    set bar [barImage $scale [expr {$bx1 - $bx0}] [expr {$by1 - $by0}]]
    dict lappend views($path) images $bar
    $c create image $bx0 $by0 -image $bar -anchor nw -tags colourscale
    $c create rectangle [expr {$bx0 - 1}] [expr {$by0 - 1}] $bx1 $by1 -outline $ink \
        -tags colourscale
    foreach t [barTicks $scale] {
        lassign $t f text
        set y [expr {$by0 + [barRow $f [expr {$by1 - $by0}]] + 0.5}]
        $c create line $bx1 $y [expr {$bx1 + 5}] $y -fill $ink -tags colourscale
        $c create text [expr {$bx1 + 8}] $y -text $text -anchor w -tags {colourscale scalenumber}
    }
    $c create text $bx0 [expr {$by0 - 4}] -text counts -anchor sw -tags colourscale
}
