package ifneeded SpectrumView 1.0 [list source [file join $dir spectrumview.tcl]]
