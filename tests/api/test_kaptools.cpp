/*
 * test_kaptools.cpp -- the interface for tools: description, reads with their own
 * compressions, views, the listing without a working directory, publishing, type names
 * and calibration texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <set>
#include <signal.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "api/kapaccess.h"
#include "window/kaptypes.h"
#include "fixtures/specfile.h"
#include "store/storeint.h"

namespace {

using vorntest::TempDir;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Creates a one-dimensional spectrum of `range` channels inside the temporary directory and
// returns its path. The other arguments follow the two-dimensional call below: base 0, layout 0,
// then the type. The default type 5 is "int32" in the type table checked by KapTypes. A failed
// creation is only a non-fatal expectation, so the path is returned even then.
std::string spectrum1d(const TempDir& dir, const char* name, int range, int type = 5) {
    const std::string path = dir.file(name);
    EXPECT_EQ(KAPcreate1dSpectrum(path.c_str(), 0, range, 0, type), 0);
    return path;
}

// The 2d creation arguments come back as base and range per axis, then layout and type: bases {1,
// -3}, ranges {8, 4}, layout 1, type 2. Information slots 1 and 32 set bits 0 and 31 of the mask,
// giving 0x80000001. Calibration slot 2 sets bit 1, giving 2. No annotation was written, so its
// mask stays 0.
TEST(KapDescribe, GivesShapeDatesMasksAndLayoutInOneCall) {
    TempDir dir;
    const std::string s = dir.file("half");
    ASSERT_EQ(KAPcreate2dSpectrum(s.c_str(), 1, 8, -3, 4, 1, 2), 0);
    ASSERT_EQ(KAPwriteCalibration(s.c_str(), 2, "poly 1 2"), 0);
    ASSERT_EQ(KAPwriteInformation(s.c_str(), 1, "run 7"), 0);
    ASSERT_EQ(KAPwriteInformation(s.c_str(), 32, "last"), 0);
    KAPdescription d;
    ASSERT_EQ(KAPdescribeSpectrum(s.c_str(), &d), 0);
    EXPECT_EQ(KAPlastStatus(), KAP_STATUS_OK);
    EXPECT_EQ(d.dimensions, 2);
    EXPECT_EQ(d.bases[0], 1);
    EXPECT_EQ(d.bases[1], -3);
    EXPECT_EQ(d.ranges[0], 8);
    EXPECT_EQ(d.ranges[1], 4);
    EXPECT_EQ(d.layouts[0], 1);
    EXPECT_EQ(d.types[0], 2);
    EXPECT_EQ(d.hostOrder, 1);
    EXPECT_EQ(d.hasCounts, 0);
    // The creation stamp is a 20-character text. Modified equals created here even though two
    // kinds of text were written after creation.
    EXPECT_EQ(std::strlen(d.created), 20u) << d.created;
    EXPECT_STREQ(d.created, d.modified);
    EXPECT_EQ(d.informationMask, 0x80000001u);
    EXPECT_EQ(d.calibrationMask, 2u);
    EXPECT_EQ(d.annotationMask, 0u);

    // A missing file and a null description both fail with -1. The status is read through
    // VORNerrno in one case and KAPlastStatus in the other, and both give the same word.
    EXPECT_EQ(KAPdescribeSpectrum(dir.file("none").c_str(), &d), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PATHNAME);
    EXPECT_EQ(KAPdescribeSpectrum(s.c_str(), nullptr), -1);
    EXPECT_EQ(KAPlastStatus(), KAP_STATUS_PARAMETER);
}

// With a compression of 2 the eight channels become four, each the larger of its pair: (1,9)→9,
// (2,3)→3, (7,4)→7, (0,5)→5. A null compression reads every channel as stored. The default
// compression is compared before and after, so a per-call factor must never be stored as the
// default.
TEST(KapReadWindow, TakesItsOwnCompressionsAndLeavesTheDefaultAlone) {
    TempDir dir;
    const std::string s = spectrum1d(dir, "s", 8);
    const int32_t counts[8] = {1, 9, 2, 3, 7, 4, 0, 5};
    ASSERT_EQ(KAPwrite1dSpectrum(s.c_str(), 0, 8, counts, VORN_TYPE_INT32 | VORN_HOST_ORDER), 0);
    // The default compression is fetched into eight ints, one slot per possible dimension, so the
    // two snapshots can be compared bytewise.
    int before[8];
    KAPgetDefaultCompression(before);

    const int base = 0, range = 8, two = 2;
    int32_t out[8] = {};
    ASSERT_EQ(KAPreadWindow(s.c_str(), 1, &base, &range, &two, VORN_TYPE_INT32, out, 4), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{9, 3, 7, 5}));
    ASSERT_EQ(KAPreadWindow(s.c_str(), 1, &base, &range, nullptr, VORN_TYPE_INT32, out, 8), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 8), std::vector<int32_t>(counts, counts + 8));
    int after[8];
    KAPgetDefaultCompression(after);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);

    // A buffer too small, a window of the wrong dimensions or outside: nothing is read.
    std::memset(out, 0x55, sizeof out);
    // The window spans 8 channels but the buffer claims room for only 7. The 0x55 pattern must
    // survive, which shows the size check happens before any count is copied.
    EXPECT_EQ(KAPreadWindow(s.c_str(), 1, &base, &range, nullptr, VORN_TYPE_INT32, out, 7), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_COUNT_TOO_SMALL);
    EXPECT_EQ(uint32_t(out[0]), 0x55555555u);
    // Two dimensions asked of a one-dimensional spectrum are a parameter error, not a pathname or
    // count error.
    const int bases2[2] = {0, 0}, ranges2[2] = {8, 1};
    EXPECT_EQ(KAPreadWindow(s.c_str(), 2, bases2, ranges2, nullptr, VORN_TYPE_INT32, out, 8), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PARAMETER);
    // A range of 9 reaches past the 8 channels, so the window is refused even though the buffer is
    // large enough.
    const int nine = 9;
    EXPECT_EQ(KAPreadWindow(s.c_str(), 1, &base, &nine, nullptr, VORN_TYPE_INT32, out, 9), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PARAMETER);
    // Type code 7 lies past the seven entries of the type table, where KAPtypeName(7) is null.
    EXPECT_EQ(KAPreadWindow(s.c_str(), 1, &base, &range, nullptr, 7, out, 8), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PARAMETER);
}

// A view returns 1 and points into the stored counts only when no conversion is needed. Five int32
// channels from base 4 give 20 bytes, holding the values 12, 15, 18, 21 and 24. Any case it
// declines returns 0, leaving the caller to fall back to a read.
TEST(KapViewWindow, ShowsTheCountsInPlaceOrDeclines) {
    TempDir dir;
    const std::string s = spectrum1d(dir, "s", 16);
    std::vector<int32_t> counts(16);
    for (int i = 0; i < 16; ++i)
        counts[size_t(i)] = i * 3;
    ASSERT_EQ(
        KAPwrite1dSpectrum(s.c_str(), 0, 16, counts.data(), VORN_TYPE_INT32 | VORN_HOST_ORDER), 0);
    const int base = 4, range = 5;
    KAPview v = {};
    // The counts were written in host order, so the view reports hostOrder 1 and the bytes compare
    // directly against the source vector.
    ASSERT_EQ(KAPviewWindow(s.c_str(), 1, &base, &range, VORN_TYPE_INT32, &v), 1);
    EXPECT_EQ(v.bytes, 20u);
    EXPECT_EQ(v.hostOrder, 1);
    EXPECT_EQ(std::memcmp(v.counts, counts.data() + 4, 20), 0);
    // Another type would need a conversion; a missing spectrum is for the read to report.
    EXPECT_EQ(KAPviewWindow(s.c_str(), 1, &base, &range, VORN_TYPE_FLOAT, &v), 0);
    EXPECT_EQ(KAPviewWindow(dir.file("none").c_str(), 1, &base, &range, VORN_TYPE_INT32, &v), 0);
    EXPECT_EQ(KAPviewWindow(s.c_str(), 1, &base, &range, VORN_TYPE_INT32, nullptr), 0);
}

using Entries = std::vector<std::pair<std::string, int>>;

// Visitor for KAPlistDirectory that appends each entry and its kind to the Entries behind context.
// Returning 0 lets the listing go on; the `stop` visitor below returns 1 to end it.
int collect(void* context, const char* entry, int kind) {
    static_cast<Entries*>(context)->emplace_back(entry, kind);
    return 0;
}

// Drives the older inquiry pair: the first call takes the pattern, then KAPinquireDirectoryMore
// runs until it yields a kind of 0 or less. The working directory saved first is restored
// afterwards, so any change the inquiry makes to it cannot affect the next listing compared
// against it.
Entries inquireAll(const std::string& path) {
    char start[4096], entry[KAP_ENTRY_NAME_MAX + 1];
    EXPECT_NE(getcwd(start, sizeof start), nullptr);
    Entries all;
    for (int kind = KAPinquireDirectory(path.c_str(), entry); kind > 0;
         kind = KAPinquireDirectoryMore(entry))
        all.emplace_back(entry, kind);
    EXPECT_EQ(chdir(start), 0);
    return all;
}

// The tree holds two top-level spectra, two subdirectories with one spectrum each, a plain text
// file and a hidden link. Each pattern must list exactly what the inquiry lists, in the same order
// and with the same kinds, while the working directory stays where it was.
TEST(KapListDirectory, ListsAsTheInquiryDoesWithoutMovingTheWorkingDirectory) {
    TempDir dir;
    spectrum1d(dir, "a1", 4);
    spectrum1d(dir, "b1", 4);
    ASSERT_EQ(mkdir(dir.file("run1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("run2").c_str(), 0755), 0);
    spectrum1d(dir, "run1/a7", 4);
    spectrum1d(dir, "run2/a8", 4);
    const int plain = open(dir.file("notes").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(write(plain, "text", 4), 4);
    close(plain);
    // A spectrum being published under its hidden temporary name is no entry.
    ASSERT_EQ(link(dir.file("a1").c_str(), dir.file(".vorn-0123456789abcdef.new").c_str()), 0);

    char start[4096];
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    // The patterns are the bare directory, a bracket range over subdirectories with a wildcard
    // inside them, and a one-character wildcard matching "a1" and "b1".
    for (const std::string& pattern :
         {dir.path(), dir.path() + "/run[1-2]/a*", dir.path() + "/?1"}) {
        Entries listed;
        ASSERT_EQ(KAPlistDirectory(pattern.c_str(), collect, &listed), 0) << pattern;
        char now[4096];
        ASSERT_NE(getcwd(now, sizeof now), nullptr);
        EXPECT_STREQ(now, start);
        EXPECT_EQ(listed, inquireAll(pattern)) << pattern;
        EXPECT_FALSE(listed.empty());
        for (const auto& e : listed)
            EXPECT_EQ(e.first.find(".vorn-"), std::string::npos);
    }

    // The visit ends the listing early; a missing directory fails.
    Entries first;
    // Records the first entry and then returns 1. The listing stops after exactly one visit yet
    // still reports success.
    auto stop = [](void* context, const char* entry, int kind) {
        collect(context, entry, kind);
        return 1;
    };
    ASSERT_EQ(KAPlistDirectory(dir.path().c_str(), stop, &first), 0);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(KAPlistDirectory(dir.file("none").c_str(), collect, &first), -1);
    // Only the upper 16 bits of the status are pinned, to 3, plus the requirement that the whole
    // word is not OK.
    EXPECT_EQ(VORNerrno >> 16, 3u);
    EXPECT_NE(VORNerrno, KAP_STATUS_OK);
    // A null visitor is refused as a parameter error before the directory is read.
    EXPECT_EQ(KAPlistDirectory(dir.path().c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PARAMETER);
}

// Patterns match whole names: "run" rejects "run7" and "?" stands for one character only. Brackets
// take a range such as 1-10, which accepts 7, or comma-separated alternatives. An empty or null
// pattern and a null name match nothing.
TEST(KapMatchPattern, TheListingsPatternsInFull) {
    const struct {
        const char* pattern;
        const char* name;
        int match;
    } cases[] = {
        {"*", "run7", 1},         {"run?", "run7", 1},     {"run?", "run17", 0},
        {"run[1-10]", "run7", 1}, {"run[a,7]", "run7", 1}, {"run[a,b]", "run7", 0},
        {"run", "run7", 0},       {"*7", "run7", 1},       {"", "run7", 0},
        {nullptr, "run7", 0},     {"*", nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KAPmatchPattern(c.pattern, c.name), c.match)
            << (c.pattern ? c.pattern : "null") << " " << (c.name ? c.name : "null");
}

TEST(KapPublish, NewSpectrumAppearsWholeUnderItsName) {
    TempDir dir;
    const std::string s = dir.file("sum");
    const int base = 0, range = 8;
    // The arguments are path, dimensions, bases, ranges, layout (0 here) and type. Nothing appears
    // under the final path until publishing.
    KAPnew* n = KAPnewSpectrum(s.c_str(), 1, &base, &range, 0, VORN_TYPE_INT32);
    ASSERT_NE(n, nullptr);
    // `reach` is the hidden temporary name. The ordinary write calls work on it like any spectrum
    // path, and whatever they write travels with the published file.
    const char* reach = KAPnewSpectrumName(n);
    const int32_t counts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(KAPwrite1dSpectrum(reach, 0, 8, counts, VORN_TYPE_INT32 | VORN_HOST_ORDER), 0);
    ASSERT_EQ(KAPwriteCalibration(reach, 1, "poly 0 2"), 0);
    EXPECT_FALSE(exists(s));
    ASSERT_EQ(KAPpublishSpectrum(n, 0), 0);

    int32_t out[8] = {};
    ASSERT_EQ(KAPreadWindow(s.c_str(), 1, &base, &range, nullptr, VORN_TYPE_INT32, out, 8), 0);
    EXPECT_EQ(std::memcmp(out, counts, sizeof out), 0);
    char text[64];
    ASSERT_EQ(KAPreadCalibration(s.c_str(), 1, text), 0);
    EXPECT_STREQ(text, "poly 0 2");
    Entries listed;
    ASSERT_EQ(KAPlistDirectory(dir.path().c_str(), collect, &listed), 0);
    EXPECT_EQ(listed, inquireAll(dir.path()));
    // The count of 3 also shows that no hidden temporary remains beside the published spectrum.
    EXPECT_EQ(listed.size(), 3u); // ".", ".." and the spectrum: nothing left behind

    // Without replace a taken name is refused and keeps its spectrum; with it, replaced.
    const int four = 4;
    // The replace flag decides the outcome. With 0, the existing 8-channel spectrum is kept and
    // publishing fails with a pathname status; with 1, the 4-channel uint16 spectrum takes its
    // place.
    n = KAPnewSpectrum(s.c_str(), 1, &base, &four, 0, VORN_TYPE_UINT16);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(KAPpublishSpectrum(n, 0), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PATHNAME);
    KAPdescription d;
    ASSERT_EQ(KAPdescribeSpectrum(s.c_str(), &d), 0);
    EXPECT_EQ(d.ranges[0], 8);
    n = KAPnewSpectrum(s.c_str(), 1, &base, &four, 0, VORN_TYPE_UINT16);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(KAPpublishSpectrum(n, 1), 0);
    ASSERT_EQ(KAPdescribeSpectrum(s.c_str(), &d), 0);
    EXPECT_EQ(d.ranges[0], 4);
    EXPECT_EQ(d.types[0], VORN_TYPE_UINT16);

    // Never over a file that is no spectrum; a discarded one leaves nothing.
    const std::string other = dir.file("notes");
    const int fd = open(other.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // A non-spectrum file is refused with NOT_SPECTRUM even when replace is 1, so a new spectrum
    // never overwrites an unrelated file.
    n = KAPnewSpectrum(other.c_str(), 1, &base, &four, 0, VORN_TYPE_UINT16);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(KAPpublishSpectrum(n, 1), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_NOT_SPECTRUM);
    // Discarding removes the temporary, so the listing returns to the same three entries.
    n = KAPnewSpectrum(dir.file("dropped").c_str(), 1, &base, &four, 0, VORN_TYPE_UINT16);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(KAPdiscardSpectrum(n), 0);
    listed.clear();
    ASSERT_EQ(KAPlistDirectory(dir.path().c_str(), collect, &listed), 0);
    EXPECT_EQ(listed.size(), 3u);

    // Bad shapes make nothing.
    const int zero = 0;
    // A zero range, type 7, nine dimensions and layout -1 each return null. Only the first case's
    // status is checked.
    EXPECT_EQ(KAPnewSpectrum(s.c_str(), 1, &base, &zero, 0, VORN_TYPE_INT32), nullptr);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PARAMETER);
    EXPECT_EQ(KAPnewSpectrum(s.c_str(), 1, &base, &range, 0, 7), nullptr);
    EXPECT_EQ(KAPnewSpectrum(s.c_str(), 9, &base, &range, 0, 0), nullptr);
    EXPECT_EQ(KAPnewSpectrum(s.c_str(), 1, &base, &range, -1, 0), nullptr);
    EXPECT_EQ(KAPpublishSpectrum(nullptr, 0), -1);
}

// A new spectrum's counts filled in place: what the published spectrum reads, with the
// texts written beside them; the half layout's are half as long.
TEST(KapPublish, CountsFilledInPlaceBeforePublishing) {
    TempDir dir;
    const std::string s = dir.file("m");
    const int bases[2] = {3, 1}, ranges[2] = {2, 3};
    // Bases {3, 1} and ranges {2, 3} give 2×3 = 6 int16 counts, 12 bytes. The buffer starts zeroed
    // and is filled with i-2, that is -2..3. The read must return these in the same order,
    // matching the layout of the counts buffer.
    KAPnew* n = KAPnewSpectrum(s.c_str(), 2, bases, ranges, 0, VORN_TYPE_INT16);
    ASSERT_NE(n, nullptr);
    size_t bytes = 0;
    auto* counts = static_cast<int16_t*>(KAPnewSpectrumCounts(n, &bytes));
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(bytes, 6 * sizeof(int16_t));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(counts[i], 0);
        counts[i] = int16_t(i - 2);
    }
    // A second call on the same new spectrum returns the same pointer, not a fresh zeroed buffer.
    EXPECT_EQ(KAPnewSpectrumCounts(n, &bytes), counts); // the same counts again
    ASSERT_EQ(KAPwriteInformation(KAPnewSpectrumName(n), 1, "in place"), 0);
    ASSERT_EQ(KAPpublishSpectrum(n, 0), 0);
    int16_t out[6] = {};
    ASSERT_EQ(KAPreadWindow(s.c_str(), 2, bases, ranges, nullptr, VORN_TYPE_INT16, out, 6), 0);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{-2, -1, 0, 1, 2, 3}));
    char text[32];
    ASSERT_EQ(KAPreadInformation(s.c_str(), 1, text), 0);
    EXPECT_STREQ(text, "in place");

    const int base = 0, range = 7;
    // Layout 1 with 7 float channels gives 7·4/2 = 14 bytes by integer division. That is three
    // whole floats plus a partial one, so callers must not assume the length is a multiple of the
    // element size.
    n = KAPnewSpectrum(dir.file("half").c_str(), 1, &base, &range, 1, VORN_TYPE_FLOAT);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(KAPnewSpectrumCounts(n, &bytes), nullptr);
    EXPECT_EQ(bytes, 7 * sizeof(float) / 2); // the count length: its whole elements are 3
    EXPECT_EQ(KAPdiscardSpectrum(n), 0);

    // A null builder gives a null pointer and a parameter status, and `bytes` is not relied on.
    EXPECT_EQ(KAPnewSpectrumCounts(nullptr, &bytes), nullptr);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PARAMETER);
}

// Hidden files of builders that died go with the next new spectrum in their folder; a living
// builder's, and every other name, stay.
TEST(KapPublish, NewSpectrumRemovesTemporariesOfKilledBuilders) {
    TempDir dir;
    // Forces builders to use named hidden temporaries so they appear in the directory. The setting
    // is switched back at the end of the test.
    vornAllowUnnamedFiles(false); // as on a file system without unnamed files
    // Collects the full paths of dot-named entries other than "." and "..". This is the set of
    // temporaries and lookalikes the test tracks.
    const auto hidden = [&] {
        std::set<std::string> names;
        DIR* d = opendir(dir.path().c_str());
        while (const dirent* e = readdir(d))
            if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.insert(dir.file(e->d_name));
        closedir(d);
        return names;
    };
    // 1<<16 channels of int32 make a 262144-byte count buffer, which the child fills in before
    // reporting.
    const int base = 0, range = 1 << 16;
    // The pipe makes the parent wait until the child has created its spectrum and its counts. The
    // single byte is 1 only if both succeeded. The child then pauses until it is killed, so it
    // never publishes or discards.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) { // a builder killed before it publishes
        KAPnew* n = KAPnewSpectrum(dir.file("s").c_str(), 1, &base, &range, 0, KAP_TYPE_INT32);
        size_t bytes = 0;
        const char built = n != nullptr && KAPnewSpectrumCounts(n, &bytes) != nullptr;
        if (write(ready[1], &built, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char built = 0;
    ASSERT_EQ(read(ready[0], &built, 1), 1);
    ASSERT_EQ(built, 1);
    const std::set<std::string> childs = hidden();
    ASSERT_EQ(childs.size(), 1u);

    // While the child lives its file is held.
    KAPnew* live = KAPnewSpectrum(dir.file("t").c_str(), 1, &base, &range, 0, KAP_TYPE_UINT8);
    ASSERT_NE(live, nullptr);
    const std::string mine = KAPnewSpectrumName(live);
    EXPECT_EQ(hidden(), (std::set<std::string>{*childs.begin(), mine}));
    // The child is killed and reaped before the next new spectrum is made, so its temporary then
    // belongs to a dead builder.
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    close(ready[0]);
    close(ready[1]);

    // Names that only look alike, and a directory under such a name, are no builder's.
    const std::set<std::string> others = {dir.file(".vorn-0123456789abcdef.old"),
                                          dir.file(".vorn-01234.new"), dir.file(".x.new")};
    for (const auto& o : others)
        ASSERT_EQ(close(open(o.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    const std::string folder = dir.file(".vorn-00000000000000ff.new");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    // Creating this spectrum sweeps the folder. Only the dead child's temporary goes; the living
    // builder's, the lookalikes, the folder and the new one remain.
    KAPnew* next = KAPnewSpectrum(dir.file("u").c_str(), 1, &base, &range, 0, KAP_TYPE_UINT8);
    ASSERT_NE(next, nullptr);
    std::set<std::string> expect = others;
    expect.insert({mine, folder, KAPnewSpectrumName(next)});
    EXPECT_EQ(hidden(), expect);
    // The living builder's file is whole: it publishes.
    EXPECT_EQ(KAPpublishSpectrum(live, 0), 0);
    EXPECT_EQ(KAPdiscardSpectrum(next), 0);
    expect = others;
    expect.insert(folder);
    EXPECT_EQ(hidden(), expect);
    KAPdescription d;
    EXPECT_EQ(KAPdescribeSpectrum(dir.file("t").c_str(), &d), 0);
    vornAllowUnnamedFiles(true);
}

// The table index is the type code: names and aliases map to the same code, and "uint16", "int16",
// "uint32" and "int32" are their own aliases. Lookup ignores case, as "FLOAT32" shows, but rejects
// trailing spaces and unknown names.
TEST(KapTypes, OneTableByNameAndAlias) {
    const char* names[] = {"uint8", "int8", "uint16", "int16", "uint32", "int32", "float32"};
    const char* aliases[] = {"uchar", "char", "uint16", "int16", "uint32", "int32", "float"};
    const int sizes[] = {1, 1, 2, 2, 4, 4, 4};
    for (int t = 0; t < VORN_NTYPES; ++t) {
        EXPECT_STREQ(KAPtypeName(t), names[t]);
        EXPECT_EQ(KAPtypeCode(names[t]), t);
        EXPECT_EQ(KAPtypeCode(aliases[t]), t);
        EXPECT_EQ(KAPtypeSize(t), sizes[t]);
    }
    EXPECT_EQ(KAPtypeCode("FLOAT32"), VORN_TYPE_FLOAT);
    for (const char* bad : {"", "double", "int64", "uint8 "})
        EXPECT_EQ(KAPtypeCode(bad), -1) << bad;
    EXPECT_EQ(KAPtypeCode(nullptr), -1);
    EXPECT_EQ(KAPtypeName(7), nullptr);
    EXPECT_EQ(KAPtypeName(-1), nullptr);
    EXPECT_EQ(KAPtypeSize(7), 0);

    // The C++ dispatch is the same table: each code's type has the size and code reported.
    kap::forEachType([](auto tag) {
        using T = typename decltype(tag)::type;
        EXPECT_EQ(int(sizeof(T)), KAPtypeSize(tag.code));
        EXPECT_EQ(kap::typeOf<T>(), tag.code);
    });
    EXPECT_EQ(kap::typeOf<double>(), -1);
    // The two size lookups differ on unknown codes: kap::typeSize(-1) gives 4, while
    // KAPtypeSize(7) gives 0.
    EXPECT_EQ(kap::typeSize(-1), 4); // the file format's size of an unknown code
}

// A damaged spectrum still shows the magic word; a file that never was one, or none, not.
TEST(KapHasSpectrumMagic, TellsSpectraFromOtherFiles) {
    TempDir dir;
    const std::string s = spectrum1d(dir, "s", 4);
    const std::string damaged = dir.file("damaged"), text = dir.file("text");
    {
        const int fd = open(damaged.c_str(), O_CREAT | O_WRONLY, 0644);
        // Only these four bytes, in host order, are written, so nothing besides the magic word
        // marks the file.
        const uint32_t magic = 0x189C5E39u;
        ASSERT_EQ(write(fd, &magic, sizeof magic), ssize_t(sizeof magic));
        close(fd);
    }
    ASSERT_EQ(symlink(s.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(close(open(text.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    // A symbolic link to a real spectrum gives 0, so the check does not follow links. A directory
    // or a missing path also gives 0 rather than failing.
    const std::pair<std::string, int> cases[] = {{s, 1},          {damaged, 1},
                                                 {text, 0},       {dir.file("link"), 0},
                                                 {dir.path(), 0}, {dir.file("none"), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(KAPhasSpectrumMagic(c.first.c_str()), c.second) << c.first;
    EXPECT_EQ(KAPhasSpectrumMagic(nullptr), 0);
}

TEST(KapCalibration, OneGrammarForEveryText) {
    struct Case {
        const char* text;
        std::vector<double> coefficients; // empty: refused
    };
    // Rules shown by the cases: the keyword ignores case and needs a separator after it. Spaces,
    // tabs and commas separate coefficients, and one trailing comma is allowed. At least one
    // finite number is required, and any trailing garbage refuses the whole text.
    const Case cases[] = {
        {"poly 1 2", {1, 2}},
        {"POLY 1, 2", {1, 2}},
        {"  Poly\t0.5,-1e-3 , 2.5e-6  ", {0.5, -1e-3, 2.5e-6}},
        {"poly 1,2,", {1, 2}},
        {"poly 7", {7}},
        {"poly", {}},
        {"poly ", {}},
        {"poly1 2", {}},
        {"poly 1 x", {}},
        {"poly 1 2abc", {}},
        {"poly nan", {}},
        {"poly 1 inf", {}},
        {"lin 1 2", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        double a[KAP_CALIBRATION_MAX];
        const int n = KAPparseCalibration(c.text, a, KAP_CALIBRATION_MAX);
        if (c.coefficients.empty()) {
            EXPECT_EQ(n, -1) << c.text;
            continue;
        }
        ASSERT_EQ(n, int(c.coefficients.size())) << c.text;
        EXPECT_EQ(std::vector<double>(a, a + n), c.coefficients) << c.text;
    }
    double a[2];
    // Three coefficients for two slots are refused outright, not truncated.
    EXPECT_EQ(KAPparseCalibration("poly 1 2 3", a, 2), -1);
    EXPECT_EQ(KAPparseCalibration(nullptr, a, 2), -1);

    // Energy of channel c is poly(c): 1 + 2c, and 0.5 - c/1000 + 2.5e-6 c^2.
    const double linear[] = {1, 2}, quadratic[] = {0.5, -1e-3, 2.5e-6};
    // Traced: 1 + 2·10 = 21. At 1000 the quadratic gives 0.5 − 1 + 2.5 = 2. With no coefficients
    // the energy is 0.
    EXPECT_DOUBLE_EQ(KAPcalibrationEnergy(linear, 2, 10), 21);
    EXPECT_DOUBLE_EQ(KAPcalibrationEnergy(quadratic, 3, 1000), 0.5 - 1 + 2.5);
    EXPECT_DOUBLE_EQ(KAPcalibrationEnergy(linear, 0, 10), 0);
}

// The picture rules take whatever a calibration or a spectrum's counts give: no tick is
// placed wrong, no buffer overrun, no undefined conversion.
TEST(KapRules, TicksAndColoursForAnyInput) {
    double at[KAP_TICKS_MAX], v[KAP_TICKS_MAX], step;
    const double inf = INFINITY, nan = NAN;
    // KAPaxisTicks returns the number of ticks. An infinite or NaN end yields none instead of
    // looping or overrunning `at` and `v`.
    EXPECT_EQ(KAPaxisTicks(0, inf, 5, nullptr, 0, at, v, &step), 0);
    EXPECT_EQ(KAPaxisTicks(nan, 1, 5, nullptr, 0, at, v, &step), 0);
    // Ends a double cannot step between: the ends alone.
    ASSERT_EQ(KAPaxisTicks(1e300, std::nextafter(1e300, inf), 5, nullptr, 0, at, v, &step), 2);
    EXPECT_EQ(v[0], 1e300);
    // Any wanted count, negative, zero or huge, yields at least one and fewer than KAP_TICKS_MAX
    // ticks. A null step pointer is accepted.
    for (int want : {-3, 0, 1, 200, 100000}) {
        const int n = KAPaxisTicks(0, 1e6, want, nullptr, 0, at, v, nullptr);
        EXPECT_TRUE(n >= 1 && n < KAP_TICKS_MAX) << want;
    }
    // A calibration that turns back over the axis: every tick given stands at its energy.
    const double parabola[] = {0, 0, 1}, nanPoly[] = {nan, 1};
    // Each tick position is evaluated half a channel back. For example, a tick at 3.5 must show
    // energy 9 under the parabola c². A NaN coefficient makes the ticks refused as a whole.
    const int n = KAPaxisTicks(-10, 10.5, 6, parabola, 3, at, v, &step);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(KAPcalibrationEnergy(parabola, 3, at[i] - 0.5), v[i], 1e-6) << v[i];
    EXPECT_EQ(KAPaxisTicks(0, 100, 5, nanPoly, 2, at, v, &step), 0);

    double lo, hi;
    for (double bad : {0.0, -1.0, nan, inf}) {
        // When the second and third arguments are zero, negative, NaN or infinite, ticks are still
        // produced and the lower end is 0.5.
        ASSERT_GT(KAPcountTicks(0, bad, bad, 1, v, &lo, &hi, &step), 0) << bad;
        EXPECT_EQ(lo, 0.5) << bad;
    }
    EXPECT_EQ(KAPcountTicks(0, 1e300, 1e-300, 1, v, &lo, &hi, &step), 8); // of 601 decades
    // A last argument of 0 produces no ticks even over an infinite span.
    EXPECT_EQ(KAPcountTicks(0, inf, 1, 0, v, &lo, &hi, &step), 0);

    char small[5];
    // "12345" needs five characters plus the terminator, so a 5-byte buffer is refused with -1. A
    // step of 0.05 gives two decimals, and the return of 4 counts the characters without the
    // terminator.
    EXPECT_EQ(KAPformatTick(12345, 1, small, sizeof small), -1);
    EXPECT_EQ(KAPformatTick(0.3, 0.05, small, sizeof small), 4);
    EXPECT_STREQ(small, "0.30"); // the decimals of the step

    double c[3], d[3];
    // NaN maps to the same colour as a value below the scale, and 2 to the same colour as 1.
    // Out-of-range input is clamped instead of converted undefinedly.
    KAPmapColour(nan, c);
    KAPmapColour(-5, d);
    EXPECT_EQ(std::vector<double>(c, c + 3), std::vector<double>(d, d + 3));
    KAPmapColour(2, c);
    KAPmapColour(1, d);
    EXPECT_EQ(std::vector<double>(c, c + 3), std::vector<double>(d, d + 3));
}

// KAPlastStatus equals KAPerrno and VORNerrno after each failing call. A negative lock timeout is
// refused as a parameter error.
TEST(KapLastStatus, ReadsTheWordTheLastCallUsed) {
    TempDir dir;
    const std::string s = spectrum1d(dir, "s", 4);
    char buffer[8];
    EXPECT_EQ(KAPreadInformation(dir.file("none").c_str(), 1, buffer), -1);
    EXPECT_EQ(KAPlastStatus(), KAPerrno);
    EXPECT_EQ(KAPlastStatus(), KAP_STATUS_PATHNAME);
    EXPECT_EQ(KAPdeleteSpectrum(dir.file("none").c_str()), -1);
    EXPECT_EQ(KAPlastStatus(), VORNerrno);
    EXPECT_EQ(KAPsetLockTimeout(-5), -1);
    EXPECT_EQ(KAPlastStatus(), KAP_STATUS_PARAMETER);
}

} // namespace
