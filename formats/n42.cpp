// n42 -- ANSI N42.42 XML, through pugixml.  Reads 2006 (N42InstrumentData / Measurement /
// Spectrum with LiveTime, RealTime, StartTime, Calibration / Equation / Coefficients) and 2012
// (RadInstrumentData / RadMeasurement / Spectrum with LiveTimeDuration, RealTimeDuration,
// StartDateTime and an energyCalibrationReference to an EnergyCalibration's
// CoefficientValues), plain or CountedZeroes channel data.  A file of several spectra (several
// detectors or measurements) is read one spectrum at a time; writes 2012.
#include "formats/value.h"

#include <pugixml.hpp>

#include <sstream>

namespace vvfmt {

namespace {

// N42 spectra are 1-D: a counted-zeroes run can declare far more than its bytes, so it is
// held to this.
constexpr size_t kMaxN42Channels = size_t(1) << 22;

const char* localName(const pugi::xml_node& n) {
    // Drops any namespace prefix, so "n42:Spectrum" and "Spectrum" match alike.
    const char* name = n.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

pugi::xml_node child(const pugi::xml_node& n, const char* name) {
    // Returns the first element child with that local name, or an empty node, which tests false.
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && std::strcmp(localName(c), name) == 0) return c;
    return {};
}

// The nearest element of that name among the children of n and of its ancestors.
pugi::xml_node nearest(pugi::xml_node n, const char* name) {
    // n's own children are searched first, then its parent's, and so on. A LiveTimeDuration inside
    // the Spectrum therefore wins over one on its RadMeasurement.
    for (; n; n = n.parent())
        if (pugi::xml_node c = child(n, name)) return c;
    return {};
}

pugi::xml_node byId(const pugi::xml_document& doc, const char* id) {
    // Elements without an id give "" as its value. Without this check, an empty reference would
    // match the first such element.
    if (!*id) return {};
    return doc.find_node([&](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && std::strcmp(n.attribute("id").value(), id) == 0;
    });
}

const char* attribute(const pugi::xml_node& n, const char* a, const char* b) {
    // The 2012 name is tried first, then the 2006 one; both missing give "".
    const char* v = n.attribute(a).value();
    return *v ? v : n.attribute(b).value();
}

std::vector<double> numberList(const char* text) {
    // Unlike channelData, this stops quietly at the first text that is no number, keeping what
    // came before.
    std::vector<double> out;
    const char* p = text;
    const char* end = p + std::strlen(p);
    double v;
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        if (p == end || !parseNumber(p, end, v)) break;
        out.push_back(v);
    }
    return out;
}

// Reads counts separated by blanks or commas. With CountedZeroes, a 0 is followed by a run length,
// so "5 0 3 7" gives 5, 0, 0, 0, 7. The total is held to kMaxN42Channels either way.
bool channelData(const pugi::xml_node& data, std::vector<double>& counts, std::string& error) {
    const char* text = data.child_value();
    const char* p = text;
    const char* end = p + std::strlen(p);
    const bool counted =
        std::strcmp(attribute(data, "compressionCode", "Compression"), "CountedZeroes") == 0;
    double v;
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ','))
            ++p;
        if (p == end) break;
        if (!parseNumber(p, end, v)) {
            error = "ChannelData: not a count at \"" +
                    std::string(p, std::min<size_t>(20, size_t(end - p))) + "\"";
            return false;
        }
        if (counted && v == 0) {
            double zeros;
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
                ++p;
            if (!parseNumber(p, end, zeros) || zeros != std::floor(zeros) || zeros < 1 ||
                zeros > double(kMaxN42Channels - counts.size())) {
                error = "ChannelData: a run of zeros without a sound length";
                return false;
            }
            counts.insert(counts.end(), size_t(zeros), 0.0);
            continue;
        }
        if (counts.size() >= kMaxN42Channels) {
            error = "ChannelData: more than " + std::to_string(kMaxN42Channels) + " channels";
            return false;
        }
        counts.push_back(v);
    }
    // A ChannelData without any counts is an error, so value.ranges[0] is at least 1.
    if (counts.empty()) {
        error = "ChannelData: no counts";
        return false;
    }
    return true;
}

// What the list of spectra says of one.
std::string describeSpectrum(const pugi::xml_node& s, size_t index) {
    // Builds the note line for one spectrum from its id, its detector reference, the nearest
    // MeasurementClassCode and the parent's id, each only when present.
    std::string text = "spectrum " + std::to_string(index);
    if (const char* id = s.attribute("id").value(); *id) text += std::string(" id ") + id;
    const char* det = attribute(s, "radDetectorInformationReference", "Detector");
    if (*det) text += std::string(", detector ") + det;
    if (pugi::xml_node c = nearest(s, "MeasurementClassCode"))
        text += std::string(", ") + c.child_value();
    if (const char* d = s.parent().attribute("id").value(); *d)
        text += std::string(", measurement ") + d;
    return text;
}

} // namespace

bool sniff_n42(const unsigned char* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
    const auto first = head.find_first_not_of(" \t\r\n\xef\xbb\xbf");
    // The first significant character must be '<', and one of the root names must appear within
    // the first 4096 bytes.
    return first != std::string::npos && head[first] == '<' &&
           (head.find("RadInstrumentData") != std::string::npos ||
            head.find("N42InstrumentData") != std::string::npos ||
            head.find("ANSIN4242") != std::string::npos);
}

bool read_n42(const unsigned char* data, size_t size, const ReadOptions& options, Value& value,
              Messages& m) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(data, size);
    if (!parsed)
        return fail(m,
                    byteError(size_t(parsed.offset), std::string("XML: ") + parsed.description()));
    std::vector<pugi::xml_node> spectra;
    // Visits every element in document order. The numbers shown in the notes and taken by
    // -spectrum N follow that order, starting at 1.
    for (pugi::xpath_node x : doc.select_nodes("//*"))
        if (std::strcmp(localName(x.node()), "Spectrum") == 0 && child(x.node(), "ChannelData"))
            spectra.push_back(x.node());
    if (spectra.empty()) return fail(m, "no Spectrum with ChannelData");
    if (spectra.size() > 1) {
        m.notes.push_back("the file holds " + std::to_string(spectra.size()) +
                          " spectra (-spectrum N chooses one):");
        for (size_t i = 0; i < spectra.size(); ++i)
            m.notes.push_back("  " + describeSpectrum(spectra[i], i + 1));
    }
    // A spectrum option of 0 or less selects the first spectrum.
    const size_t chosen = options.spectrum > 0 ? size_t(options.spectrum) : 1;
    if (chosen > spectra.size())
        return fail(m, "no spectrum " + std::to_string(chosen) + ": the file holds " +
                           std::to_string(spectra.size()));
    const pugi::xml_node s = spectra[chosen - 1];

    std::vector<double> counts;
    std::string error;
    const pugi::xml_node channels = child(s, "ChannelData");
    if (!channelData(channels, counts, error))
        return fail(m, byteError(size_t(channels.offset_debug()), error));
    value.dimensions = 1;
    value.ranges[0] = int(counts.size());
    storeBest(value, counts);

    // Tries the 2012 name, then the 2006 one, each through nearest. Absence leaves out unchanged,
    // while a malformed duration fails the whole read.
    auto duration = [&](const char* a, const char* b, double& out) {
        pugi::xml_node n = nearest(s, a);
        if (!n) n = nearest(s, b);
        if (!n) return true;
        if (!parseDuration(n.child_value(), out)) {
            return fail(
                m, byteError(size_t(n.offset_debug()),
                             std::string(localName(n)) + ": not a duration: " + n.child_value()));
        }
        return true;
    };
    if (!duration("LiveTimeDuration", "LiveTime", value.liveTime) ||
        !duration("RealTimeDuration", "RealTime", value.realTime))
        return false;
    pugi::xml_node start = nearest(s, "StartDateTime");
    if (!start) start = nearest(s, "StartTime");
    if (start) {
        Civil c;
        // An unreadable start time is only a note and does not refuse the file.
        if (parseIso(start.child_value(), c))
            value.start = isoText(c);
        else
            m.notes.push_back(std::string("start time \"") + start.child_value() +
                              "\" not understood: left out");
    }

    // 2012: a reference to an EnergyCalibration; 2006: the nearest energy Calibration.
    pugi::xml_node cal = byId(doc, s.attribute("energyCalibrationReference").value());
    // The 2012 reference is tried first. The 2006 search below then walks up from the spectrum,
    // taking a Calibration whose Type is "Energy" or empty and any Coefficients at any depth
    // inside it.
    pugi::xml_node coefficients = cal ? child(cal, "CoefficientValues") : pugi::xml_node();
    if (!coefficients) {
        for (pugi::xml_node n = s; n && !coefficients; n = n.parent())
            for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
                if (std::strcmp(localName(c), "Calibration") != 0) continue;
                const char* type = c.attribute("Type").value();
                if (*type && std::strcmp(type, "Energy") != 0) continue;
                coefficients = c.find_node([](const pugi::xml_node& x) {
                    return std::strcmp(localName(x), "Coefficients") == 0;
                });
                if (coefficients) break;
            }
    }
    if (!coefficients) {
        // One EnergyCalibration in the file serves every spectrum.
        pugi::xpath_node_set all = doc.select_nodes("//*[local-name()='EnergyCalibration']");
        // With several EnergyCalibration elements and no reference, none is chosen and the
        // calibration stays empty.
        if (all.size() == 1) coefficients = child(all.first().node(), "CoefficientValues");
    }
    if (coefficients) {
        auto c = numberList(coefficients.child_value());
        // Trailing zeros are trimmed as in read_iaea, keeping at least one coefficient.
        while (c.size() > 1 && c.back() == 0)
            c.pop_back();
        value.calibration[0] = c;
    }

    const char* det = attribute(s, "radDetectorInformationReference", "Detector");
    // The reference text itself is kept, unless it names an element with a RadDetectorName.
    value.detector = det;
    if (pugi::xml_node info = byId(doc, det))
        if (pugi::xml_node name = child(info, "RadDetectorName"))
            value.detector = trim(name.child_value());
    // The nearest Remark, which may belong to an ancestor, becomes the title.
    if (pugi::xml_node remark = nearest(s, "Remark")) value.title = trim(remark.child_value());
    return true;
}

bool write_n42(const Value& v, const WriteOptions& options, Output& out, Messages& m) {
    // Writes one 2012 document. The fixed ids "detector" and "calibration" are what the Spectrum's
    // references point to, which read_n42 resolves through byId.
    if (v.dimensions != 1) return fail(m, "holds 1-D spectra only");
    std::vector<double> scratch;
    const double* counts = countsAs(v, options.saturate, scratch, m, "N42");
    if (!counts) return false;
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child("RadInstrumentData");
    root.append_attribute("xmlns") = "http://physics.nist.gov/N42/2011/N42";
    if (!v.title.empty()) root.append_child("Remark").text() = v.title.c_str();
    auto instrument = root.append_child("RadInstrumentInformation");
    instrument.append_attribute("id") = "instrument";
    instrument.append_child("RadInstrumentManufacturerName").text() = "VaraVodEdedor";
    instrument.append_child("RadInstrumentModelName").text() = "spectrum store";
    instrument.append_child("RadInstrumentClassCode").text() = "Other";
    auto detector = root.append_child("RadDetectorInformation");
    detector.append_attribute("id") = "detector";
    if (!v.detector.empty()) detector.append_child("RadDetectorName").text() = v.detector.c_str();
    detector.append_child("RadDetectorCategoryCode").text() = "Gamma";
    detector.append_child("RadDetectorKindCode").text() = "Other";
    if (!v.calibration[0].empty()) {
        auto cal = root.append_child("EnergyCalibration");
        cal.append_attribute("id") = "calibration";
        std::string list;
        for (double c : v.calibration[0])
            list += (list.empty() ? "" : " ") + formatNumber(c);
        cal.append_child("CoefficientValues").text() = list.c_str();
    }
    auto measurement = root.append_child("RadMeasurement");
    measurement.append_attribute("id") = "measurement";
    measurement.append_child("MeasurementClassCode").text() = "Foreground";
    if (!v.start.empty()) {
        // The start time is written as stored, without being parsed again.
        measurement.append_child("StartDateTime").text() = v.start.c_str();
    } else {
        m.notes.push_back("start time unknown: StartDateTime left out");
    }
    // The real time goes on the measurement and the live time on the spectrum. nearest finds both
    // when the file is read back.
    if (!std::isnan(v.realTime))
        measurement.append_child("RealTimeDuration").text() = isoDuration(v.realTime).c_str();
    auto spectrum = measurement.append_child("Spectrum");
    spectrum.append_attribute("id") = "spectrum";
    spectrum.append_attribute("radDetectorInformationReference") = "detector";
    if (!v.calibration[0].empty())
        spectrum.append_attribute("energyCalibrationReference") = "calibration";
    if (!std::isnan(v.liveTime))
        spectrum.append_child("LiveTimeDuration").text() = isoDuration(v.liveTime).c_str();
    std::string list;
    list.reserve(v.channels() * 4);
    for (size_t i = 0; i < v.channels(); ++i) {
        list += formatNumber(counts[i]);
        // 16 counts per line, each followed by a space or, after every sixteenth, a newline.
        list += (i % 16 == 15) ? '\n' : ' ';
    }
    spectrum.append_child("ChannelData").text() = list.c_str();
    if (v.bases[0] != 0)
        m.notes.push_back("first channel " + std::to_string(v.bases[0]) + ": N42 counts from 0");
    std::ostringstream stream;
    // Saved with the pugixml defaults and a two-space indent.
    doc.save(stream, "  ");
    out.bytes = stream.str();
    return true;
}

} // namespace vvfmt
