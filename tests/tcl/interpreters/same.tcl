# One walk through every kind of command whose printed results tclsh8.6 and tclsh9.0 must
# give alike (compare.sh diffs them): create, write, read in every delivery, texts, listings,
# fills and failures with their errorCode.  Usage: tclsh same.tcl BUILD DIR
lassign $argv build dir
set auto_path [linsert $auto_path 0 $build]
puts "package [package require VaraVodEdedor]"

# Runs one command and prints what it gave: the result, or the message, errorCode and
# errorInfo.
proc show {args} {
    set code [catch {uplevel 1 $args} result options]
    regsub -all {\S*/same\.[ab]} $result DIR result
    if {$code} {
        regsub -all {\S*/same\.[ab]} [dict get $options -errorcode] DIR errorcode
        regsub -all {\S*/same\.[ab]} [dict get $options -errorinfo] DIR errorinfo
        puts "[lrange $args 0 0] -> error: $result | $errorcode | [string map {\n |} $errorinfo]"
    } else {
        puts "[lrange $args 0 0] -> $result"
    }
}

set e [file join $dir energy]
set m [file join $dir matrix]
show ::Spectrum::New1D $e 0 16 5
show ::Spectrum::New2D $m 0 4 0 3 2
show ::Spectrum::Details $e
show ::Spectrum::Details $m
show ::Spectrum::Endianness $e
show ::Spectrum::Write1D $e 0 16 [binary format n* {0 1 2 3 4 5 6 7 0 0 0 0 100 0 -5 70000}] 5 1
show ::Spectrum::Write1D $e 4 4 [binary format S* {9 8 7 6}] 3 0
show ::Spectrum::Write2D $m 0 4 0 3 [binary format s* {1 2 3 4 5 6 7 8 9 10 11 12}] 3 1
show ::Spectrum::Read1D $e 0 16
show ::Spectrum::Read1D $e 0 16 4
show ::Spectrum::Read1D $e 0 16 1 0
show ::Spectrum::Read1DR $e 0 16 1
show ::Spectrum::Read1DText $e 0 16 1
show ::Spectrum::Read1DText $e 0 16 2 6
show ::Spectrum::Read1DText $e 0 16 1 0
show ::Spectrum::Read1DText $e 0 16 1 4
show ::Spectrum::Read2D $m 0 4 0 3
show ::Spectrum::Read2DText $m 0 4 0 3 1 1
show ::Spectrum::Read2DText $m 0 4 0 3 2 3
show ::Spectrum::Compressions 1 1

# Texts, a long one, one with characters beyond Latin-1 and one beyond the BMP.
show ::Spectrum::WriteInformation $e 1 "run 7, detector B"
show ::Spectrum::WriteInformation $e 2 [string repeat "0123456789" 40]
show ::Spectrum::WriteCalibration $e 1 "poly 0.5 2"
show ::Spectrum::WriteAnnotation $e 1 "Energy (keV) \u00b5s \u2013 \u6e2c"
show ::Spectrum::WriteEfficiency $e 1 "0.25"
show ::Spectrum::ReadInformation $e 1
puts [string length [::Spectrum::ReadInformation $e 2]]
show ::Spectrum::ReadCalibration $e 1
show ::Spectrum::ReadAnnotation $e 1
show ::Spectrum::ReadEfficiency $e 1
show ::Spectrum::ReadInformation $e 9

# A stored text that is no valid UTF-8: each stray byte reads as its Latin-1 character.
::Spectrum::WriteInformation $e 3 "caf#%!"
set f [open $e rb+]
set data [read $f]
seek $f [string first "#%!" $data]
puts -nonewline $f "\xe9\x80\xff"
close $f
set text [::Spectrum::ReadInformation $e 3]
puts "stray bytes: [string length $text] [scan [string range $text 3 end] %c%c%c]"

# Listings, fills, and what is refused.
file mkdir [file join $dir sub]
show ::Spectrum::New1D [file join $dir sub {odd "name"}] 0 4 0
show lsort [::Spectrum::Names [file join $dir *]]
show lsort [::Spectrum::Names [file join $dir sub *]]
show ::Spectrum::Fill1D $e {0 0 3 15 16 -1}
show ::Spectrum::Read1DText $e 0 4
show ::Spectrum::Fill2D $m {0 1 3 4} {0 2 2 0}
show ::Spectrum::Read2DText $m 0 4 0 3
show ::Spectrum::Fill1D $e {0 x}
show ::Spectrum::Fill1D $e "0 \{1"
show ::Spectrum::Fill2D $m {0 1} {0}
show ::Spectrum::Fill1D $m {0}
show ::Spectrum::New1D $e 0 16
show ::Spectrum::New1D [file join $dir nothere sub] 0 16
show ::Spectrum::New1D [file join $dir x] 0 abc
show ::Spectrum::New1D [file join $dir x] 0 99999999999
show ::Spectrum::New1D [file join $dir x] 0 4 9
show ::Spectrum::New1D [file join $dir x\0y] 0 4
show ::Spectrum::New1D $e
show ::Spectrum::Read1D $e 0 17
show ::Spectrum::Read1D $e 0 16 1 7
show ::Spectrum::Read2D $e 0 4 0 4
show ::Spectrum::Read1D [file join $dir missing] 0 4
show ::Spectrum::Write1D $e 0 16 [binary format n* {1 2}] 5 1
show ::Spectrum::Write1D $e 0 4 [binary format n* {1 2 3 4}] 8 1
show ::Spectrum::Details [file join $dir sub]
show ::Spectrum::Error 0x30004
show ::Spectrum::Error -1
show ::Spectrum::Logging
show ::Spectrum::Debug
show ::Spectrum::LockTimeout
show ::Spectrum::Zero $e
show ::Spectrum::Read1DText $e 0 4
show ::Spectrum::Delete $m
show ::Spectrum::Details $m
