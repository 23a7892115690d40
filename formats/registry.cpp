// registry -- the one table of formats: adding a format adds a line here and its own file.
#include "formats/value.h"

#include <algorithm>
#include <cctype>

namespace vvfmt {

#define VV_DECLARE(f)                                                                              \
    bool sniff_##f(const unsigned char*, size_t);                                                  \
    bool read_##f(const unsigned char*, size_t, const ReadOptions&, Value&, Messages&);            \
    bool write_##f(const Value&, const WriteOptions&, Output&, Messages&);
VV_DECLARE(iaea)
VV_DECLARE(n42)
VV_DECLARE(chn)
VV_DECLARE(spc)
VV_DECLARE(cnf)
VV_DECLARE(radware)
VV_DECLARE(mat)
VV_DECLARE(text)
VV_DECLARE(csv)
VV_DECLARE(hdf5)
#undef VV_DECLARE

// Content is tried in this order: binary magic first, text last, since text sniffs are loose.
const Format kFormats[] = {
    {"hdf5", ".h5 .hdf5 .hdf", sniff_hdf5, read_hdf5, write_hdf5, 0},
    {"cnf", ".cnf", sniff_cnf, read_cnf, nullptr, 0},
    {"spc", ".spc", sniff_spc, read_spc, nullptr, 0},
    {"chn", ".chn", sniff_chn, read_chn, write_chn, 0},
    {"radware", ".spe", sniff_radware, read_radware, write_radware, 0},
    {"n42", ".n42 .xml", sniff_n42, read_n42, write_n42, 0},
    {"iaea", ".spe .iaea", sniff_iaea, read_iaea, write_iaea, 0},
    {"mat", ".mat", nullptr, read_mat, write_mat, 0},
    {"m4b", ".m4b .spn", nullptr, read_mat, write_mat, 1},
    {"csv", ".csv", sniff_csv, read_csv, write_csv, 0},
    {"text", ".txt .dat .asc", sniff_text, read_text, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

const Format* findFormat(const std::string& name) {
    for (const Format* f = kFormats; f->name; ++f)
        if (name == f->name) return f;
    return nullptr;
}

static std::string extensionOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

static bool listed(const char* extensions, const std::string& ext) {
    const std::string list = std::string(" ") + extensions + " ";
    return !ext.empty() && list.find(" " + ext + " ") != std::string::npos;
}

const Format* formatOfExtension(const std::string& path) {
    const std::string ext = extensionOf(path);
    if (ext == ".spe") return findFormat("iaea"); // RadWare's 1-D needs naming
    for (const Format* f = kFormats; f->name; ++f)
        if (listed(f->extensions, ext)) return f;
    return nullptr;
}

const Format* formatOfContent(const unsigned char* data, size_t size, const std::string& path) {
    const std::string ext = extensionOf(path);
    // A matrix has no header to sniff: its extension decides before any loose text sniff.
    for (const Format* f = kFormats; f->name; ++f)
        if (f->sniff && f->sniff != sniff_text && f->sniff != sniff_csv && f->sniff(data, size))
            return f;
    // Else the extension, so that a damaged file gets its format's own reason; but .spe is
    // IAEA text or RadWare binary, which only the content tells.
    for (const Format* f = kFormats; f->name; ++f)
        if (listed(f->extensions, ext) &&
            (ext != ".spe" || !f->sniff || f->sniff == sniff_text || f->sniff == sniff_csv))
            return f;
    if (sniff_csv(data, size)) return findFormat("csv");
    if (sniff_text(data, size)) return findFormat("text");
    return nullptr;
}

} // namespace vvfmt
