# screenshots.tcl -- writes doc/viewer-1d.png and doc/viewer-2d.png: the viewer as a person
# sees it, with the pointer over a peak so that the readout shows, and the colour scale of a
# matrix. Needs a display and ImageMagick's import:
#
#     sh tests/view/withdisplay.sh tclsh doc/screenshots.tcl ?build-folder?
#
# The spectra are made up (a flat background averaging 6 counts a channel, peaks, a matrix
# with coincidence ridges) from a fixed random seed, in a temporary directory removed again.

set here [file dirname [file normalize [info script]]]
set build [expr {$argc > 0 ? [lindex $argv 0] : [file join $here .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $build]]
package require VaraVodEdedor
package require SpectrumView
wm withdraw .
expr {srand(1234)}

# A Poisson-distributed count of the given mean.
proc poisson {mean} {
    if {$mean > 50} {
        # A normal approximation is close enough for a picture, and much quicker.
        return [expr {max(0, round($mean + sqrt($mean) * sqrt(-2 * log(1 - rand())) *
                                   cos(6.283185307 * rand())))}]
    }
    set limit [expr {exp(-$mean)}]
    set k 0
    set p [expr {rand()}]
    while {$p > $limit} {
        incr k
        set p [expr {$p * rand()}]
    }
    return $k
}

proc gauss {x centre sigma} {
    expr {exp(-0.5 * (($x - $centre) / $sigma) ** 2)}
}

# Captures a toplevel into a PNG once it is drawn.
proc capture {top file} {
    update
    after 300
    update
    exec import -window [winfo id $top] $file
    puts "wrote $file"
}

set dir [exec mktemp -d]
try {
    # An energy spectrum of 8192 channels at 0.5 keV each: more channels than the plot has
    # pixels, so each drawn bin is the largest of 12 channels.
    set energy [file join $dir energy]
    ::Spectrum::New1D $energy 0 8192
    set counts {}
    for {set ch 0} {$ch < 8192} {incr ch} {
        set e [expr {$ch * 0.5}]
        set mean [expr {6 + 40 * exp(-$e / 300.0)
                        + 900 * [gauss $e 661.7 1.6] + 420 * [gauss $e 1173.2 2.0]
                        + 380 * [gauss $e 1332.5 2.1] + 150 * [gauss $e 1460.8 2.2]}]
        lappend counts [poisson $mean]
    }
    ::Spectrum::Write1D $energy 0 8192 [binary format n* $counts] 5 1
    ::Spectrum::WriteCalibration $energy 1 {poly 0 0.5}
    ::Spectrum::WriteInformation $energy 1 {detector 3, source run}

    # A 512 x 512 coincidence matrix at 4 keV a channel.
    set matrix [file join $dir gamma-gamma]
    ::Spectrum::New2D $matrix 0 512 0 512 2
    set cells {}
    for {set x 0} {$x < 512} {incr x} {
        set gx [expr {[gauss $x 293.3 1.2] + [gauss $x 333.1 1.2]}]
        for {set y 0} {$y < 512} {incr y} {
            set gy [expr {[gauss $y 293.3 1.2] + [gauss $y 333.1 1.2]}]
            set mean [expr {30 * exp(-($x + $y) / 120.0) + 4 * ($gx + $gy)
                            + 300 * [gauss $x 293.3 1.2] * [gauss $y 333.1 1.2]
                            + 300 * [gauss $x 333.1 1.2] * [gauss $y 293.3 1.2]}]
            lappend cells [poisson $mean]
        }
    }
    ::Spectrum::Write2D $matrix 0 512 0 512 [binary format t* $cells] 2 1
    ::Spectrum::WriteInformation $matrix 1 {E1 x E2, 4 keV per channel}
    ::Spectrum::WriteCalibration $matrix 1 {poly 0 4}
    ::Spectrum::WriteCalibration $matrix 2 {poly 0 4}

    toplevel .one -background white
    pack [spectrumview::view .one.v $energy -axis energy -width 800 -height 400]
    tkwait visibility .one.v.c
    # The pointer over the flat part, where the drawn bins (maxima of 12 channels) stand
    # well above the channel's own count that the readout gives.
    set x [expr {92 + int((5000 + 0.5) / 8192.0 * (800 - 92 - 24))}]
    event generate .one.v.c <Motion> -warp 1 -x $x -y 200
    capture .one [file join $here viewer-1d.png]
    destroy .one

    toplevel .two -background white
    pack [spectrumview::view .two.v $matrix -axis energy -width 640 -height 560]
    tkwait visibility .two.v.c
    # The pointer on the continuum, near channels 100 and 60.
    set x [expr {92 + int(100.5 / 512 * (640 - 92 - 96))}]
    set y [expr {(560 - 46) - 1 - int(60.5 / 512 * (560 - 46 - 44))}]
    event generate .two.v.c <Motion> -warp 1 -x $x -y $y
    capture .two [file join $here viewer-2d.png]
    destroy .two
} finally {
    file delete -force $dir
}
exit
