// exchange -- spectool import and export, over the formats library.  What a format could not
// carry over, and the list of spectra in a file of several, go to standard error.
#include "tool/exchange.h"

#include "formats/vvformats.h"
#include "view/spectrumdata.h"

#include <cstdio>
#include <memory>
#include <sstream>

namespace vornview {

namespace {

// Space-separated so that it can be shown in help and errors as is, and padded with spaces by
// formatCheck for whole-word matching.
const char* const kFormatNames = "iaea n42 chn spc cnf radware text csv hdf5";

// Holds an import's parsed options. An empty type means the type was not given, and spectrum keeps
// 0 unless --spectrum sets it.
struct ImportOptions {
    std::string file, name, format, type;
    int spectrum = 0;
    bool force = false, saturate = false;
};

struct ExportOptions {
    std::string name, file, format;
    bool saturate = false;
};

// Writes each line of the formats library's notes to standard error, one "spectool COMMAND: ..."
// line per line of notes. An empty notes text prints nothing.
void showNotes(const char* command) {
    std::istringstream notes(vvFormatNotes());
    for (std::string line; std::getline(notes, line);)
        std::fprintf(stderr, "spectool %s: %s\n", command, line.c_str());
}

int runImport(const ImportOptions& o) {
    const int flags = (o.force ? VV_FORMAT_FORCE : 0) | (o.saturate ? VV_FORMAT_SATURATE : 0);
    // An empty --type passes -1 rather than a type code; a given type has already passed the TYPE
    // validator, so typeCode is not negative here.
    const int rc = vvImportFile(o.file.c_str(), o.name.c_str(), o.format.c_str(), o.spectrum,
                                o.type.empty() ? -1 : typeCode(o.type), flags);
    // Runs before the return code is checked, so the notes appear on failure as well as on
    // success.
    showNotes("import");
    if (rc != 0) return failure("import", vvFormatReason());
    SpectrumShape shape;
    std::string reason;
    // Reads back the stored spectrum's shape so that the summary reports what was stored rather
    // than what was asked for.
    if (int status = describe(o.name, shape, reason))
        return failure("import", o.name, status, reason);
    // Gives "1024" for a 1-D spectrum of 1024 channels or "4096 x 4096" for a 2-D one. The second
    // range is read only when there are two dimensions.
    std::string channels = std::to_string(shape.ranges[0]);
    if (shape.dimensions == 2) channels += " x " + std::to_string(shape.ranges[1]);
    std::printf("%s: %s channels of %s from %s (%s)\n", o.name.c_str(), channels.c_str(),
                typeName(shape.types[0]), o.file.c_str(), vvFormatUsed());
    return finishOutput("import");
}

// Same order as runImport: the call, then the notes, then the failure check, then the one summary
// line on standard output.
int runExport(const ExportOptions& o) {
    const int rc = vvExportFile(o.name.c_str(), o.file.c_str(), o.format.c_str(),
                                o.saturate ? VV_FORMAT_SATURATE : 0);
    showNotes("export");
    if (rc != 0) return failure("export", vvFormatReason());
    std::printf("%s (%s)\n", o.file.c_str(), vvFormatUsed());
    return finishOutput("export");
}

CLI::Validator formatCheck() {
    return CLI::Validator(
        [](std::string& v) {
            // Accepts mat and m4b as well, which the help text does not list. The spaces on both
            // ends let the first and last names match too.
            const std::string list = std::string(" ") + kFormatNames + " mat m4b ";
            // Searches for the value with a space on each side, so "hd" or an empty value matches
            // no name, while "hdf5" matches.
            return list.find(" " + v + " ") == std::string::npos
                       ? "unknown format (" + std::string(kFormatNames) + ")"
                       : "";
        },
        "FORMAT");
}

} // namespace

void setupImport(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "import",
        "reads FILE (IAEA SPE, N42, CHN, SPC, CNF, RadWare, text, CSV, HDF5) into the new "
        "spectrum NAME, with its times, start and calibration; NAME appears only "
        "complete, and an existing NAME is replaced only with -force");
    // Shared so that the options outlive this function: CLI11 writes into its fields during
    // parsing, and the stored action reads them later.
    auto o = std::make_shared<ImportOptions>();
    cmd->add_option("FILE", o->file, "the file to read")->required();
    cmd->add_option("NAME", o->name, "the new spectrum")->required();
    cmd->add_option("--format", o->format,
                    std::string("the file's format: ") + kFormatNames +
                        " (default: from the content, else the extension)")
        ->check(formatCheck());
    // 0 stays when --spectrum is absent; a given value must be between 1 and 2^20.
    cmd->add_option("--spectrum", o->spectrum, "which spectrum of a file of several, from 1")
        ->check(CLI::Range(1, 1 << 20));
    cmd->add_option("--type", o->type,
                    "element type: " + typeWords() +
                        " (default: the one that holds the file's counts)")
        ->check(CLI::Validator([](std::string& v) { return typeCode(v) < 0 ? "unknown type" : ""; },
                               "TYPE"));
    cmd->add_flag("--force", o->force, "replace an existing NAME");
    cmd->add_flag("--saturate", o->saturate,
                  "store a count the type cannot hold as the nearest it can, instead of failing");
    // Parsing only records what to run; the work happens when the caller invokes action. The
    // caller's Action is captured by reference, so it must outlive parsing.
    cmd->callback([&action, o] { action = [o] { return runImport(*o); }; });
}

void setupExport(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "export", "writes spectrum NAME into FILE, in the format of its extension: .spe IAEA, "
                  ".n42/.xml N42 2012, .chn, .mat (int16) and .m4b/.spn (int32) RadWare "
                  "matrices, .csv, .h5 HDF5; RadWare's 1-D .spe needs -format radware");
    auto o = std::make_shared<ExportOptions>();
    cmd->add_option("NAME", o->name, "the spectrum")->required();
    cmd->add_option("FILE", o->file, "the file, written beside itself and renamed over it")
        ->required();
    cmd->add_option("--format", o->format, "iaea n42 chn radware csv hdf5 (default: by extension)")
        ->check(formatCheck());
    cmd->add_flag("--saturate", o->saturate,
                  "write a count the format cannot hold as the nearest it can, instead of "
                  "failing");
    // Same deferred pattern as import: the shared options stay alive inside the stored action.
    cmd->callback([&action, o] { action = [o] { return runExport(*o); }; });
}

} // namespace vornview
