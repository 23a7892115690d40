// render -- pictures of spectra with cairo: margins measured from the text they hold, so no
// label is ever clipped, whatever the picture's size or the counts' magnitude.
#include "view/render.h"

#include "api/kapaccess.h"
#include "view/spectrumdata.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace vornview {

namespace {

const char* const kFace = "DejaVu Sans";
constexpr double kLabelSize = 12; // tick labels
constexpr double kTitleSize = 13; // axis titles and the heading
constexpr double kPad = 10;       // free border around everything drawn
constexpr double kTickLength = 5;
constexpr double kGap = 4;       // between a tick and its label, a label and a title
constexpr double kBarWidth = 14; // the colour bar of a map

struct Rgb {
    double r, g, b;
};
constexpr Rgb kInk{0.13, 0.13, 0.13};
constexpr Rgb kBars{0x1f / 255.0, 0x4e / 255.0, 0x9c / 255.0};
constexpr Rgb kFit{0xd6 / 255.0, 0x27 / 255.0, 0x28 / 255.0};
constexpr Rgb kFitParts{0xff / 255.0, 0x9f / 255.0, 0x1c / 255.0};
constexpr Rgb kWhite{1, 1, 1};

void setColour(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// A tick label: plain text, or a power of ten drawn as "10" with a raised exponent.
struct Label {
    std::string text;
    std::string exponent;
};

// Names and texts come from the files in any encoding; cairo takes only valid UTF-8, and
// puts the whole drawing into an error state for anything else.
double textWidth(cairo_t* cr, const std::string& text, double size) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, validUtf8(text).c_str(), &e);
    return e.x_advance;
}

// Height of a line of text above its baseline (ascent), and below (descent).
double ascent(cairo_t* cr, double size) {
    cairo_set_font_size(cr, size);
    cairo_font_extents_t e;
    cairo_font_extents(cr, &e);
    return e.ascent;
}
double descent(cairo_t* cr, double size) {
    cairo_set_font_size(cr, size);
    cairo_font_extents_t e;
    cairo_font_extents(cr, &e);
    return e.descent;
}

double labelWidth(cairo_t* cr, const Label& l) {
    double w = textWidth(cr, l.text, kLabelSize);
    if (!l.exponent.empty()) w += textWidth(cr, l.exponent, kLabelSize * 0.75);
    return w;
}
// Height above the baseline, the exponent's rise included.
double labelAscent(cairo_t* cr, const Label& l) {
    return ascent(cr, kLabelSize) + (l.exponent.empty() ? 0 : kLabelSize * 0.4);
}

void showText(cairo_t* cr, const std::string& text, double x, double y, double size) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, validUtf8(text).c_str());
}

// Draws a label with its baseline at y; align 0 puts x at its left, 0.5 centre, 1 right.
void drawLabel(cairo_t* cr, const Label& l, double x, double y, double align) {
    const double left = x - align * labelWidth(cr, l);
    showText(cr, l.text, left, y, kLabelSize);
    if (!l.exponent.empty())
        showText(cr, l.exponent, left + textWidth(cr, l.text, kLabelSize), y - kLabelSize * 0.4,
                 kLabelSize * 0.75);
}

std::string formatTick(double v, double step) {
    char buffer[64];
    return KAPformatTick(v, step, buffer, sizeof buffer) >= 0 ? buffer : "";
}

Label powerLabel(int exponent) {
    return {"10", std::to_string(exponent)};
}

// A scale from data values to pixels along one side of the plot.
struct Scale {
    double lo, hi; // data values at the ends
    double p0, p1; // pixels at the ends
    bool log = false;
    double operator()(double v) const {
        if (log) {
            v = std::max(v, lo);
            return p0 +
                   (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo)) * (p1 - p0);
        }
        return p0 + (v - lo) / (hi - lo) * (p1 - p0);
    }
};

struct Tick {
    double value; // in the scale's units (channels for channel axes)
    Label label;
};

// Count-axis ticks and the axis's extent, with headroom above the largest count.
std::vector<Tick> countTicks(double minimum, double maximum, double smallestPositive, bool log,
                             double& lo, double& hi) {
    double values[KAP_TICKS_MAX], step;
    const int n = KAPcountTicks(minimum, maximum, smallestPositive, log, values, &lo, &hi, &step);
    std::vector<Tick> ticks;
    for (int i = 0; i < n; ++i)
        ticks.push_back({values[i], log ? powerLabel(int(std::lround(std::log10(values[i]))))
                                        : Label{formatTick(values[i], step), ""}});
    return ticks;
}

// Ticks along a channel axis [c0, c1): channel numbers, or round energies placed at the
// channels that give them when a calibration is drawn.
std::vector<Tick> channelTicks(double c0, double c1, const std::vector<double>& poly, int want) {
    double at[KAP_TICKS_MAX], values[KAP_TICKS_MAX], step;
    const int n = KAPaxisTicks(c0, c1, want, poly.data(), int(poly.size()), at, values, &step);
    std::vector<Tick> ticks;
    for (int i = 0; i < n; ++i)
        ticks.push_back({at[i], {formatTick(values[i], step), ""}});
    return ticks;
}

// The annotation names the axis: the calibrated quantity where a calibration exists (so a
// channel axis of a calibrated spectrum stays "channel"), else what the channels count.
std::string axisTitle(const std::string& name, int dimension, bool energy) {
    std::string text, reason;
    if ((energy || calibration(name, dimension).empty()) &&
        readText(name, KAP_STRING_ANNOTATION, dimension, text, reason) == 0) {
        const auto end = text.find('\n');
        if (end != std::string::npos) text.resize(end);
        if (!text.empty()) return text;
    }
    return energy ? "energy (keV)" : "channel";
}

std::string blockWords(int f0, int f1, bool two) {
    if (!two) return f0 > 1 ? "max of " + std::to_string(f0) + " channels" : "";
    if (f0 * f1 <= 1) return "";
    return "max of " + std::to_string(f0) + " \xC3\x97 " + std::to_string(f1) + " channels";
}

// The count axis's title, as long as the side it stands beside allows: what a bin is
// matters more than the word "counts".
std::string countTitle(cairo_t* cr, const std::string& words, double room) {
    if (words.empty()) return "counts";
    for (const std::string& title : {"counts (" + words + ")", words})
        if (textWidth(cr, title, kTitleSize) <= room) return title;
    return "counts";
}

// Colours of a map: white for no counts, then the library's dark-to-light ramp.
Rgb mapColour(double t) {
    double c[3];
    KAPmapColour(t, c);
    return {c[0], c[1], c[2]};
}
// The ramp in 256 steps, as pixels: a map looks each cell up instead of blending.
struct Ramp {
    uint32_t pixels[256];
    Ramp();
};
uint32_t pixel(Rgb c);
Ramp::Ramp() {
    for (int i = 0; i < 256; ++i)
        pixels[i] = pixel(mapColour(i / 255.0));
}
uint32_t pixel(Rgb c) {
    return 0xFF000000u | uint32_t(std::lround(c.r * 255)) << 16 |
           uint32_t(std::lround(c.g * 255)) << 8 | uint32_t(std::lround(c.b * 255));
}

// The plot frame: the rectangle the counts fill.
struct Frame {
    double left, top, right, bottom;
    double width() const { return right - left; }
    double height() const { return bottom - top; }
};

// Draws the x-axis ticks, their labels and the title under the frame.
void drawXAxis(cairo_t* cr, const Frame& f, double W, const Scale& x,
               const std::vector<Tick>& ticks, const std::string& title) {
    setColour(cr, kInk);
    cairo_set_line_width(cr, 1);
    const double labelY = f.bottom + kTickLength + kGap + ascent(cr, kLabelSize);
    for (const Tick& t : ticks) {
        const double px = std::round(x(t.value)) + 0.5;
        if (px < f.left - 0.5 || px > f.right + 0.5) continue;
        cairo_move_to(cr, px, f.bottom);
        cairo_line_to(cr, px, f.bottom + kTickLength);
        cairo_stroke(cr);
        const double w = labelWidth(cr, t.label);
        const double lx = std::clamp(px - w / 2, kPad, W - kPad - w);
        drawLabel(cr, t.label, lx, labelY, 0);
    }
    const double titleY = labelY + descent(cr, kLabelSize) + kGap + ascent(cr, kTitleSize);
    const double w = textWidth(cr, title, kTitleSize);
    showText(cr, title, std::clamp(f.left + f.width() / 2 - w / 2, kPad, W - kPad - w), titleY,
             kTitleSize);
}

// Draws the y-axis ticks and labels left of the frame, and the title turned upright.
void drawYAxis(cairo_t* cr, const Frame& f, const Scale& y, const std::vector<Tick>& ticks,
               const std::string& title) {
    setColour(cr, kInk);
    cairo_set_line_width(cr, 1);
    for (const Tick& t : ticks) {
        const double py = std::round(y(t.value)) + 0.5;
        cairo_move_to(cr, f.left - kTickLength, py);
        cairo_line_to(cr, f.left, py);
        cairo_stroke(cr);
        drawLabel(cr, t.label, f.left - kTickLength - kGap, py + ascent(cr, kLabelSize) / 2 - 1, 1);
    }
    const double w = textWidth(cr, title, kTitleSize);
    cairo_save(cr);
    cairo_translate(cr, kPad + ascent(cr, kTitleSize),
                    std::min(f.bottom, f.top + f.height() / 2 + w / 2));
    cairo_rotate(cr, -M_PI / 2);
    showText(cr, title, 0, 0, kTitleSize);
    cairo_restore(cr);
}

double widestLabel(cairo_t* cr, const std::vector<Tick>& ticks) {
    double w = 0;
    for (const Tick& t : ticks)
        w = std::max(w, labelWidth(cr, t.label));
    return w;
}
double tallestLabel(cairo_t* cr, const std::vector<Tick>& ticks) {
    double h = ascent(cr, kLabelSize);
    for (const Tick& t : ticks)
        h = std::max(h, labelAscent(cr, t.label));
    return h;
}

// Space under the frame: ticks, labels, title; and the heading above it.
double bottomSpace(cairo_t* cr) {
    return kTickLength + kGap + ascent(cr, kLabelSize) + descent(cr, kLabelSize) + kGap +
           ascent(cr, kTitleSize) + descent(cr, kTitleSize) + kPad;
}
double headingSpace(cairo_t* cr) {
    return kPad + ascent(cr, kTitleSize) + descent(cr, kTitleSize) + kGap;
}
double leftSpace(cairo_t* cr, double labelsWidth) {
    return kPad + ascent(cr, kTitleSize) + descent(cr, kTitleSize) + kGap + labelsWidth + kGap +
           kTickLength;
}

void drawHeading(cairo_t* cr, const std::string& name, double W) {
    setColour(cr, kInk);
    std::string text = name;
    // Cut from the front, by whole characters (the ellipsis is one).
    while (text.size() > 1 && textWidth(cr, text, kTitleSize) > W - 2 * kPad) {
        size_t cut = std::min<size_t>(text.size() - 1, 4);
        while (cut < text.size() - 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            ++cut;
        text.erase(0, cut), text.insert(0, "\xE2\x80\xA6");
    }
    showText(cr, text, kPad, kPad + ascent(cr, kTitleSize), kTitleSize);
}

void drawNoCounts(cairo_t* cr, const Frame& f) {
    setColour(cr, kInk);
    const std::string text = "no counts";
    const double w = textWidth(cr, text, kTitleSize);
    showText(cr, text, f.left + f.width() / 2 - w / 2,
             f.top + f.height() / 2 + ascent(cr, kTitleSize) / 2, kTitleSize);
}

void drawFrame(cairo_t* cr, const Frame& f) {
    setColour(cr, kInk);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, f.left - 0.5, f.top - 0.5, f.width() + 1, f.height() + 1);
    cairo_stroke(cr);
}

// Each fit's model over its region, its background (dashed) and each of its peaks on the
// background, in a few points per channel; channel c's bin spans c to c + 1 on the x scale.
void drawFits(cairo_t* cr, const Frame& f, const Scale& x, const Scale& y,
              const std::vector<KAPfitResult>& fits) {
    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.width(), f.height());
    cairo_clip(cr);
    cairo_set_line_width(cr, 1.5);
    double parts[1 + KAP_FIT_MAX_PEAKS];
    for (const KAPfitResult& r : fits) {
        const int curves = 2 + (r.npeaks > 1 ? r.npeaks : 0);
        for (int k = 0; k < curves; ++k) {
            for (double c = r.lo - 0.5; c <= r.hi + 0.5; c += 0.25) {
                const double total = KAPfitModel(&r, c, parts);
                const double v = k == 0 ? total : k == 1 ? parts[0] : parts[0] + parts[k - 1];
                const double px = x(c + 0.5), py = std::clamp(y(v), f.top - 1, f.bottom + 1);
                if (c == r.lo - 0.5)
                    cairo_move_to(cr, px, py);
                else
                    cairo_line_to(cr, px, py);
            }
            const double dash = 4;
            cairo_set_dash(cr, &dash, k == 1 ? 1 : 0, 0);
            setColour(cr, k == 0 ? kFit : kFitParts);
            cairo_stroke(cr);
        }
    }
    cairo_restore(cr);
}

int draw1D(cairo_t* cr, const std::string& name, const SpectrumShape& shape, const RenderOptions& o,
           std::string& reason) {
    const double W = o.width, H = o.height;
    const int range = shape.ranges[0];
    // Blocks of about one pixel, sized for the widest plot the picture could hold.
    const double widest = std::max(1.0, W - 2 * kPad - 60);
    const int factor = std::max(1, int(std::ceil(range / widest)));
    const int base[2] = {shape.bases[0], 0}, ranges[2] = {range, 1}, rebin[2] = {factor, 1};
    std::vector<double> bins;
    if (int rc = readRebinned(name, base, ranges, rebin, RebinMode::max, bins, reason)) return rc;
    // The axis spans the finite counts; an infinite one is drawn to the frame's edge, and a
    // NaN, which is no count at all, is left empty.
    double maximum = 0, minimum = 0, smallestPositive = 1;
    bool infinite = false;
    for (double v : bins) {
        if (!std::isfinite(v)) {
            infinite = infinite || std::isinf(v);
            continue;
        }
        maximum = std::max(maximum, v);
        minimum = std::min(minimum, v);
        if (v > 0) smallestPositive = std::min(smallestPositive, v);
    }
    const bool counts = maximum > 0 || minimum < 0 || infinite;
    if (infinite && maximum <= 0 && minimum >= 0) maximum = 1;
    double lo = 0, hi = 1;
    std::vector<Tick> yTicks;
    if (counts)
        yTicks = countTicks(minimum, maximum, smallestPositive, o.log, lo, hi);
    else
        yTicks.push_back({0.0, {"0", ""}});

    const auto poly = o.energyAxis ? calibration(name, 1) : std::vector<double>{};
    const double c0 = shape.bases[0], c1 = c0 + double(bins.size()) * factor;
    Frame f;
    f.left = leftSpace(cr, widestLabel(cr, yTicks));
    f.top = headingSpace(cr) + tallestLabel(cr, yTicks) / 2;
    f.bottom = H - bottomSpace(cr);
    // The last x label may stand out right of the frame by half its width.
    auto xTicks = channelTicks(c0, c1, poly, 6);
    f.right = W - kPad - widestLabel(cr, xTicks) / 2;
    if (f.width() < 10 || f.height() < 10) {
        reason = "picture too small for its labels";
        return int(KAP_STATUS_PARAMETER);
    }
    xTicks = channelTicks(c0, c1, poly, std::max(2, int(f.width() / 90)));
    const Scale x{c0, c1, f.left, f.right};
    const Scale y{lo, hi, f.bottom, f.top, o.log && counts};

    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    setColour(cr, kBars);
    const size_t n = bins.size();
    const double zero = o.log ? f.bottom : std::round(y(0.0));
    for (size_t i = 0; i < n && counts; ++i) {
        const double v = bins[i];
        if (v == 0 || std::isnan(v) || (o.log && v <= 0)) continue;
        const double xa = std::floor(f.left + double(i) / double(n) * f.width());
        const double xb =
            std::max(xa + 1, std::floor(f.left + double(i + 1) / double(n) * f.width()));
        const double py = std::clamp(std::round(y(v)), f.top, f.bottom);
        cairo_rectangle(cr, xa, std::min(py, zero), xb - xa, std::max(1.0, std::abs(zero - py)));
    }
    cairo_fill(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    if (counts) drawFits(cr, f, x, y, o.fits);
    drawFrame(cr, f);
    if (!counts) drawNoCounts(cr, f);
    drawHeading(cr, name, W);
    std::string words = blockWords(factor, 1, false);
    drawYAxis(cr, f, y, yTicks, countTitle(cr, words, f.height()));
    drawXAxis(cr, f, W, x, xTicks, axisTitle(name, 1, !poly.empty()));
    return 0;
}

// The cells of a map, blocks of channels of about a pixel each, and whether any holds counts.
struct MapCells {
    int f0, f1; // channels of a block per dimension
    int n0, n1; // blocks per dimension
    std::vector<double> values;
    double maximum = 0; // the largest finite count, 0 when none is positive
    bool counts = false;
};

int readMapCells(const std::string& name, const SpectrumShape& shape, double widest, double tallest,
                 MapCells& m, std::string& reason) {
    m.f0 = std::max(1, int(std::ceil(shape.ranges[0] / widest)));
    m.f1 = std::max(1, int(std::ceil(shape.ranges[1] / tallest)));
    const int rebin[2] = {m.f0, m.f1};
    if (int rc =
            readRebinned(name, shape.bases, shape.ranges, rebin, RebinMode::max, m.values, reason))
        return rc;
    m.n0 = shape.ranges[0] / m.f0;
    m.n1 = shape.ranges[1] / m.f1;
    // Colours span the finite counts: +inf takes the light end, and NaN, no count, is white.
    bool infinite = false;
    for (double v : m.values) {
        if (std::isfinite(v))
            m.maximum = std::max(m.maximum, v);
        else
            infinite = infinite || v > 0;
    }
    m.counts = m.maximum > 0 || infinite;
    return 0;
}

// Paints the cells into the frame in logarithmic colours, 1 count at the dark end and the
// decade `top` at the light end, dimension 1 running right and dimension 2 up.
void paintCells(cairo_t* cr, const Frame& f, const MapCells& m, double top) {
    static const Ramp ramp;
    const float step = top > 0 ? float(255 / (top * std::log2(10.0))) : 0.0f;
    // The image holds the cells as they are read, a row per channel block of dimension 1; the
    // drawing turns it.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, m.n1, m.n0);
    const int stride = cairo_image_surface_get_stride(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    for (int i = 0; i < m.n0; ++i) {
        auto* row = reinterpret_cast<uint32_t*>(data + size_t(i) * size_t(stride));
        const double* v = m.values.data() + size_t(i) * size_t(m.n1);
        for (int j = 0; j < m.n1; ++j) {
            // Counts are of the stored types, so within a float's range or infinite; the index
            // is clamped as a float, before any conversion, for +inf.
            const float c = float(v[j]);
            const float k = std::log2(std::max(c, 1.0f)) * step + 0.5f;
            row[j] = !(c > 0)                 ? 0xFFFFFFFFu
                     : step > 0 && k < 255.0f ? ramp.pixels[int(k)]
                                              : ramp.pixels[255];
        }
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.width(), f.height());
    cairo_clip(cr);
    cairo_matrix_t turn;
    cairo_matrix_init(&turn, 0, -f.height() / m.n1, f.width() / m.n0, 0, f.left, f.bottom);
    cairo_transform(cr, &turn);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
}

// The colour bar right of the frame with its decades up to `top`, and the count title along
// the picture's right edge.
void drawColourBar(cairo_t* cr, const Frame& f, double W, const MapCells& m, double top) {
    const Frame bar{f.right + kGap * 3, f.top, f.right + kGap * 3 + kBarWidth, f.bottom};
    const int steps = std::max(2, int(bar.height()));
    for (int s = 0; s < steps && m.counts; ++s) {
        const Rgb c = mapColour(double(s) / (steps - 1));
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        cairo_rectangle(cr, bar.left, bar.bottom - double(s + 1) * bar.height() / steps,
                        bar.width(), bar.height() / steps + 0.5);
        cairo_fill(cr);
    }
    drawFrame(cr, bar);
    setColour(cr, kInk);
    std::vector<Tick> barTicks;
    if (m.counts) {
        const int decades = int(std::floor(top + 1e-9));
        const int every = decades > 8 ? (decades + 7) / 8 : 1;
        for (int k = 0; k <= decades; k += every)
            barTicks.push_back({top > 0 ? k / top : 0.0, powerLabel(k)});
        if (decades == 0) barTicks = {{0.0, {"1", ""}}};
    }
    for (const Tick& t : barTicks) {
        const double py = std::round(bar.bottom - t.value * bar.height()) + 0.5;
        cairo_move_to(cr, bar.right, py);
        cairo_line_to(cr, bar.right + kTickLength, py);
        cairo_stroke(cr);
        drawLabel(cr, t.label, bar.right + kTickLength + kGap, py + ascent(cr, kLabelSize) / 2 - 1,
                  0);
    }
    const std::string title = countTitle(cr, blockWords(m.f0, m.f1, true), f.height());
    const double w = textWidth(cr, title, kTitleSize);
    cairo_save(cr);
    cairo_translate(cr, W - kPad - descent(cr, kTitleSize), f.top + f.height() / 2 + w / 2);
    cairo_rotate(cr, -M_PI / 2);
    showText(cr, title, 0, 0, kTitleSize);
    cairo_restore(cr);
}

int draw2D(cairo_t* cr, const std::string& name, const SpectrumShape& shape, const RenderOptions& o,
           std::string& reason) {
    const double W = o.width, H = o.height;
    // Room for the colour bar's labels: the widest is a power of ten.
    const double barLabels = labelWidth(cr, powerLabel(10));
    const double rightSpace = kGap * 3 + kBarWidth + kTickLength + kGap + barLabels +
                              ascent(cr, kTitleSize) + descent(cr, kTitleSize) + kPad;
    MapCells m;
    if (int rc = readMapCells(name, shape, std::max(1.0, W - rightSpace - 2 * kPad - 60),
                              std::max(1.0, H - 2 * kPad - 60), m, reason))
        return rc;

    const auto poly1 = o.energyAxis ? calibration(name, 1) : std::vector<double>{};
    const auto poly2 = o.energyAxis ? calibration(name, 2) : std::vector<double>{};
    const double x0 = shape.bases[0], x1 = x0 + double(m.n0) * m.f0;
    const double y0 = shape.bases[1], y1 = y0 + double(m.n1) * m.f1;
    Frame f;
    f.left = leftSpace(cr, widestLabel(cr, channelTicks(y0, y1, poly2, 6)));
    f.top = headingSpace(cr) + ascent(cr, kLabelSize);
    f.bottom = H - bottomSpace(cr);
    f.right = W - rightSpace;
    if (f.width() < 10 || f.height() < 10) {
        reason = "picture too small for its labels";
        return int(KAP_STATUS_PARAMETER);
    }
    const auto xTicks = channelTicks(x0, x1, poly1, std::max(2, int(f.width() / 90)));
    const auto yTicks = channelTicks(y0, y1, poly2, std::max(2, int(f.height() / 60)));

    // Logarithmic colours: 1 count at the dark end, the largest at the light end.
    const double top = std::log10(std::max(m.maximum, 1.0));
    if (m.counts) paintCells(cr, f, m, top);
    drawFrame(cr, f);
    if (!m.counts) drawNoCounts(cr, f);
    drawHeading(cr, name, W);
    drawXAxis(cr, f, W, Scale{x0, x1, f.left, f.right}, xTicks, axisTitle(name, 1, !poly1.empty()));
    drawYAxis(cr, f, Scale{y0, y1, f.bottom, f.top}, yTicks, axisTitle(name, 2, !poly2.empty()));
    drawColourBar(cr, f, W, m, top);
    return 0;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// PNG with the fastest deflate: a picture of flat colours packs nearly as small as with the
// default level, in a fraction of the time.
bool encodePng(cairo_surface_t* surface, std::string& out) {
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<png_byte> row(size_t(w) * 3);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep bytes, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(bytes), n);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) {
        const auto* pixels = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
        for (int x = 0; x < w; ++x) {
            row[size_t(x) * 3] = png_byte(pixels[x] >> 16);
            row[size_t(x) * 3 + 1] = png_byte(pixels[x] >> 8);
            row[size_t(x) * 3 + 2] = png_byte(pixels[x]);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

} // namespace

ImageFormat imageFormatFor(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return ImageFormat::png;
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "svg") return ImageFormat::svg;
    if (ext == "pdf") return ImageFormat::pdf;
    return ImageFormat::png;
}

int renderSpectrum(const std::string& name, const RenderOptions& options, ImageFormat format,
                   std::string& out, std::string& reason) {
    if (options.width < kMinSide || options.width > kMaxSide || options.height < kMinSide ||
        options.height > kMaxSide) {
        reason = "picture sides run from " + std::to_string(kMinSide) + " to " +
                 std::to_string(kMaxSide);
        return int(KAP_STATUS_PARAMETER);
    }
    SpectrumShape shape;
    if (int rc = describe(name, shape, reason)) return rc;
    if (shape.dimensions != 1 && shape.dimensions != 2) {
        reason = "only 1-D and 2-D spectra are drawn";
        return int(KAP_STATUS_PARAMETER);
    }
    std::string encoded;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
    switch (format) {
    case ImageFormat::png:
        surface.reset(
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, options.width, options.height));
        break;
    case ImageFormat::svg:
        surface.reset(
            cairo_svg_surface_create_for_stream(append, &encoded, options.width, options.height));
        break;
    case ImageFormat::pdf:
        surface.reset(
            cairo_pdf_surface_create_for_stream(append, &encoded, options.width, options.height));
        break;
    }
    {
        std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        cairo_select_font_face(cr.get(), kFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        setColour(cr.get(), kWhite);
        cairo_paint(cr.get());
        const int rc = shape.dimensions == 1 ? draw1D(cr.get(), name, shape, options, reason)
                                             : draw2D(cr.get(), name, shape, options, reason);
        if (rc != 0) return rc;
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
            reason = cairo_status_to_string(cairo_status(cr.get()));
            return int(KAP_STATUS_DATA_ACCESS);
        }
    }
    if (format == ImageFormat::png && !encodePng(surface.get(), encoded)) {
        reason = "cannot encode the picture as PNG";
        return int(KAP_STATUS_DATA_ACCESS);
    }
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        reason = cairo_status_to_string(cairo_surface_status(surface.get()));
        return int(KAP_STATUS_DATA_ACCESS);
    }
    out += encoded;
    return 0;
}

} // namespace vornview
