/*
 * render.h -- pictures of spectra, drawn with cairo without any display: 1-D spectra as
 * histograms, 2-D spectra as colour maps with a colour bar, encoded as PNG, SVG or PDF.
 * spectool and the spectrum server both draw through renderSpectrum.
 */
#ifndef VORNVIEW_RENDER_H
#define VORNVIEW_RENDER_H

#include "analysis/kapanalysis.h"

#include <string>
#include <vector>

namespace vornview {

enum class ImageFormat { png, svg, pdf };

/* By the file name's extension (.png, .svg, .pdf, any case); png when unknown. */
ImageFormat imageFormatFor(const std::string& fileName);

struct RenderOptions {
    int width = 800;
    int height = 600;
    bool log = false;        /* logarithmic count axis (1-D); 2-D colours are always logarithmic */
    bool energyAxis = false; /* channel axes labelled by the calibration "poly a b ..." */
    /* Fits drawn over a 1-D spectrum: each model, its background and its peaks. */
    std::vector<KAPfitResult> fits;
};

/* Smallest and largest picture sides accepted, in pixels (points for SVG and PDF). */
constexpr int kMinSide = 120;
constexpr int kMaxSide = 8192;

/* Draws the spectrum `name` (resolved as the library resolves names) and appends the encoded
 * image to `out`.  Returns 0, or a public status code (0x3000N) with `reason` set to the
 * store's text.  Uses the library's process-wide calls: callers serialise. */
int renderSpectrum(const std::string& name, const RenderOptions& options, ImageFormat format,
                   std::string& out, std::string& reason);

} // namespace vornview

#endif
