/*
 * Listing of spectra and directories under a search path, in batches continued by cookie.
 */
#include "support/vornsupport.h"
#include "fixtures/specfile.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Listing = std::map<std::string, int>; // name -> kind

struct Batch {
    int result = 0;
    int atEnd = 0;
    std::vector<NameRecord> records;
};

class Names : public ::testing::Test {
  protected:
    void SetUp() override {
        // A swapped spectrum must be recognised as well as a native one.
        vorntest::SpecFile big = vorntest::SpecFile::make("x", {0}, {16}, 5);
        big.bigEndian = true;
        swapped_ = big.bytes();
        native_ = vorntest::SpecFile::make("x", {0}, {16}, 5).bytes();
    }
    void TearDown() override {
        // The listing leaves the process inside the base directory; step out before the
        // temporary tree goes.
        if (chdir("/") != 0) ADD_FAILURE() << "cannot leave the listed directory";
    }

    void spectrum(const std::string& path, bool swapped = false) {
        vorntest::writeFile(path, swapped ? swapped_ : native_);
    }
    static void directory(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)); }
    static void text(const std::string& path, const std::string& content) {
        vorntest::writeFile(path, std::vector<uint8_t>(content.begin(), content.end()));
    }

    // One batch into a heap block of exactly size bytes, so that a record placed beyond the
    // budget's bytes is an overrun the sanitizer sees.
    static Batch fetch(const std::string& path, int size, int cookie) {
        Batch batch;
        void* block = malloc(size > 0 ? static_cast<size_t>(size) : 1);
        NameRecord* records = static_cast<NameRecord*>(block);
        NameRecord* head = records;
        int atEnd = -1;
        batch.result = vornReadNames(path.c_str(), &head, size, &atEnd, &cookie);
        batch.atEnd = atEnd;
        if (batch.result == 0 && head) {
            EXPECT_EQ(records, head);
            for (NameRecord* r = head; r; r = r->next) {
                batch.records.push_back(*r);
                EXPECT_LE(reinterpret_cast<char*>(r + 1), static_cast<char*>(block) + size);
            }
        }
        free(block);
        return batch;
    }

    // The whole listing, batch after batch, as the public interface walks it. Fails the
    // test on a repeated entry.
    static Listing listAll(const std::string& path, int size = VORN_NAMES_BATCH_BYTES,
                           int* batches = nullptr) {
        Listing all;
        int cookie = 0;
        int count = 0;
        for (;;) {
            Batch batch = fetch(path, size, cookie);
            EXPECT_EQ(0, batch.result);
            if (batch.result != 0) break;
            ++count;
            for (const NameRecord& r : batch.records) {
                EXPECT_TRUE(all.emplace(r.name, r.kind).second) << "repeated " << r.name;
                cookie = r.number;
            }
            if (batch.atEnd) break;
            EXPECT_FALSE(batch.records.empty());
            if (batch.records.empty()) break;
        }
        if (batches) *batches = count;
        return all;
    }

    std::vector<uint8_t> native_, swapped_;
};

TEST_F(Names, DirectoryListsSpectraAndDirectoriesAndSkipsOtherFiles) {
    vorntest::TempDir dir;
    spectrum(dir.file("a"));
    spectrum(dir.file("b"), true);
    directory(dir.file("d"));
    text(dir.file("notes.txt"), "a plain text file, longer than a magic word");
    text(dir.file("tiny"), "ab");
    std::string longName(200, 'L'); // beyond any fixed entry buffer
    spectrum(dir.file(longName));

    Listing expected = {{"a", VORN_NAME_SPECTRUM},      {"b", VORN_NAME_SPECTRUM},
                        {longName, VORN_NAME_SPECTRUM}, {"d", VORN_NAME_DIRECTORY},
                        {".", VORN_NAME_DIRECTORY},     {"..", VORN_NAME_DIRECTORY}};
    EXPECT_EQ(expected, listAll(dir.path()));
    // A trailing "/" names the same directory.
    EXPECT_EQ(expected, listAll(dir.path() + "/"));

    // The process is left in the base directory.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    char* real = realpath(dir.path().c_str(), nullptr);
    EXPECT_STREQ(real, cwd);
    free(real);
}

// Regular files are classified by their directory entry and opened at once; links, pipes
// and whatever else the entry cannot tell are examined by what they lead to.
TEST_F(Names, LinksAndSpecialFilesAreClassifiedByWhatTheyAre) {
    vorntest::TempDir dir;
    spectrum(dir.file("s"));
    directory(dir.file("d"));
    text(dir.file("t"), "not a spectrum");
    ASSERT_EQ(0, symlink("s", dir.file("to-s").c_str()));
    ASSERT_EQ(0, symlink("d", dir.file("to-d").c_str()));
    ASSERT_EQ(0, symlink("t", dir.file("to-t").c_str()));
    ASSERT_EQ(0, symlink("gone", dir.file("dangling").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("pipe").c_str(), 0644));
    Listing expected = {{"s", VORN_NAME_SPECTRUM},  {"to-s", VORN_NAME_SPECTRUM},
                        {"d", VORN_NAME_DIRECTORY}, {"to-d", VORN_NAME_DIRECTORY},
                        {".", VORN_NAME_DIRECTORY}, {"..", VORN_NAME_DIRECTORY}};
    EXPECT_EQ(expected, listAll(dir.path()));
    EXPECT_EQ((Listing{{"s", VORN_NAME_SPECTRUM}, {"to-s", VORN_NAME_SPECTRUM}}),
              listAll(dir.path() + "/*s"));
}

TEST_F(Names, WildcardsWalkEachComponent) {
    vorntest::TempDir dir;
    for (const char* d : {"run1", "run2", "cal"})
        directory(dir.file(d));
    for (const char* s :
         {"run1/spec1", "run1/spec2", "run1/spec4", "run2/spec3", "run2/spec12", "cal/spec1"})
        spectrum(dir.file(s));
    text(dir.file("run9"), "a file where a directory could be");
    text(dir.file("run2/spec2"), "not a spectrum");

    struct Case {
        std::string pattern;
        Listing expected;
    } cases[] = {
        {"/run*/spec[1-3]", {{"run1/spec1", 1}, {"run1/spec2", 1}, {"run2/spec3", 1}}},
        {"/run[1,2]/spec*",
         {{"run1/spec1", 1},
          {"run1/spec2", 1},
          {"run1/spec4", 1},
          {"run2/spec3", 1},
          {"run2/spec12", 1}}},
        {"/run*/", {{"run1", 2}, {"run2", 2}}},
        {"/r?n2/*", {{"run2/spec3", 1}, {"run2/spec12", 1}, {"run2/.", 2}, {"run2/..", 2}}},
        {"/*/spec1", {{"run1/spec1", 1}, {"cal/spec1", 1}}},
        {"/nothing*", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(c.expected, listAll(dir.path() + c.pattern));
    }
}

TEST_F(Names, EmptyMatchSucceedsAndMissingDirectoryFails) {
    vorntest::TempDir dir;
    Batch empty = fetch(dir.path() + "/none[1-9]", VORN_NAMES_BATCH_BYTES, 0);
    EXPECT_EQ(0, empty.result);
    EXPECT_EQ(1, empty.atEnd);
    EXPECT_TRUE(empty.records.empty());

    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {dir.file("missing"), static_cast<int>(KAP_ERR_PATHNAME & 0xFFFF)},
        {dir.file("missing/x*"), static_cast<int>(KAP_ERR_PATHNAME & 0xFFFF)},
        // Beyond what the system accepts as a path: refused, never copied into a fixed buffer.
        {"/" + std::string(5000, 'p'), static_cast<int>(KAP_ERR_PATHNAME & 0xFFFF)},
        {"/" + std::string(5000, 'p') + "/*", static_cast<int>(KAP_ERR_PATHNAME & 0xFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        Batch b = fetch(c.path, VORN_NAMES_BATCH_BYTES, 0);
        EXPECT_EQ(c.result, b.result);
        EXPECT_TRUE(b.records.empty());
        // A directory that cannot be entered is never listed from the old working directory,
        // not even on a later call that continues with a cookie.
        EXPECT_EQ(c.result, fetch(c.path, VORN_NAMES_BATCH_BYTES, 3).result);
    }

    // A file where the directory should be.
    text(dir.file("plain"), "x");
    EXPECT_EQ(static_cast<int>(KAP_ERR_NOT_DIRECTORY & 0xFFFF),
              fetch(dir.file("plain"), VORN_NAMES_BATCH_BYTES, 0).result);
}

TEST_F(Names, DebugLinesShowSearchPathAndCookie) {
    vorntest::TempDir dir;
    spectrum(dir.file("s1"));
    const std::string path = dir.path() + "/s*";
    const uint32_t saved = kapDebug;
    kapDebug = KAP_DEBUG_NAMELIST | KAP_DEBUG_READNAMES;
    testing::internal::CaptureStdout();
    Batch first = fetch(path, VORN_NAMES_BATCH_BYTES, 0);
    fetch(path, VORN_NAMES_BATCH_BYTES, 1); // continues the same list: no new search path
    const std::string out = testing::internal::GetCapturedStdout();
    kapDebug = saved;
    ASSERT_EQ(1u, first.records.size());
    EXPECT_EQ("KAP: search path = " + path + "\nKAP: read names returning cookie = 0\n" +
                  "KAP: read names returning cookie = 1\n",
              out);
}

TEST_F(Names, DirectoryThatCannotBeReadIsAFailureNotAnEmptyListing) {
    vorntest::TempDir dir;
    spectrum(dir.file("a"));
    // Entering needs no descriptor, reading does: with none left, only the read fails
    // (permissions would not stop a privileged test run).
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    struct rlimit capped = old;
    capped.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &capped));
    std::vector<int> held;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = dup(fd))
        held.push_back(fd);
    const int exhausted = errno;
    Batch b = fetch(dir.path(), VORN_NAMES_BATCH_BYTES, 0);
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_EQ(EMFILE, exhausted);
    EXPECT_EQ(static_cast<int>(KAP_ERR_DATA_ACCESS & 0xFFFF), b.result);
    EXPECT_STREQ("Cannot find list of spectra", errmsg);
    EXPECT_EQ(1u, listAll(dir.path()).count("a"));
}

TEST_F(Names, ThousandsOfSpectraCrossBatchesWithoutLossOrRepeat) {
    vorntest::TempDir dir;
    Listing expected = {{".", VORN_NAME_DIRECTORY}, {"..", VORN_NAME_DIRECTORY}};
    // Names of one to four characters are charged least by the byte budget, so the batch is
    // bounded by the records that really fit the caller's bytes.
    for (int i = 0; i < 2000; ++i) {
        std::string name = std::to_string(i);
        spectrum(dir.file(name), i % 2 == 1);
        expected.emplace(name, VORN_NAME_SPECTRUM);
    }
    int batches = 0;
    EXPECT_EQ(expected, listAll(dir.path(), VORN_NAMES_BATCH_BYTES, &batches));
    // Every name here is charged 16 + 4 bytes; the record array bounds a batch as well, and
    // first where records are wider than that (64-bit hosts).
    const size_t perBatch = std::min<size_t>(VORN_NAMES_BATCH_BYTES / sizeof(NameRecord),
                                             (VORN_NAMES_BATCH_BYTES - 12) / 20);
    EXPECT_GE(batches, static_cast<int>((expected.size() + perBatch - 1) / perBatch));
}

TEST_F(Names, BudgetCookieAndLazyClassification) {
    vorntest::TempDir dir;
    spectrum(dir.file("s1"));
    spectrum(dir.file("s2"));
    spectrum(dir.file("s3"));
    const std::string path = dir.path() + "/s*";

    // 12 + 16 + 4 bytes hold one record with a short name; one byte less holds none.
    Batch small = fetch(path, 31, 0);
    EXPECT_EQ(static_cast<int>(KAP_ERR_COUNT_TOO_SMALL), small.result);
    Batch one = fetch(path, 32, 0);
    ASSERT_EQ(0, one.result);
    ASSERT_EQ(1u, one.records.size());
    EXPECT_EQ(0, one.atEnd);
    std::string first = one.records[0].name;

    // The same cookie continues in the same snapshot; a spectrum removed meanwhile is
    // skipped when its turn comes, and a new one is not seen.
    std::set<std::string> rest = {"s1", "s2", "s3"};
    rest.erase(first);
    std::string removed = *rest.begin();
    ASSERT_EQ(0, unlink(dir.file(removed).c_str()));
    spectrum(dir.file("s4"));
    Batch more = fetch(path, VORN_NAMES_BATCH_BYTES, one.records[0].number);
    ASSERT_EQ(0, more.result);
    EXPECT_EQ(1, more.atEnd);
    ASSERT_EQ(1u, more.records.size());
    EXPECT_EQ(*rest.rbegin(), std::string(more.records[0].name));

    // A cookie behind the cached position starts again from the first entry; one at or
    // beyond the end gives an empty, final batch.
    Batch again = fetch(path, 32, 1);
    ASSERT_EQ(1u, again.records.size());
    EXPECT_GE(again.records[0].number, 2);
    Batch past = fetch(path, VORN_NAMES_BATCH_BYTES, 99);
    EXPECT_EQ(0, past.result);
    EXPECT_EQ(1, past.atEnd);
    EXPECT_TRUE(past.records.empty());

    // Cookie 0 rebuilds: now s4 is there and the removed one is gone.
    Listing now;
    for (const auto& entry : listAll(path))
        now.insert(entry);
    EXPECT_EQ(1u, now.count("s4"));
    EXPECT_EQ(0u, now.count(removed));
}

TEST_F(Names, RelativePathsResolveUnderHome) {
    const char* home = getenv("HOME");
    ASSERT_NE(nullptr, home);
    std::string base = std::string(home) + "/vorn-names-XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    std::string top(tmpl.data());
    std::string rel = top.substr(strlen(home) + 1);
    spectrum(top + "/spec1");
    directory(top + "/sub");

    Listing all = listAll(rel);
    Listing wild = listAll(rel + "/spec*");
    vorntest::removeTree(top);

    EXPECT_EQ((Listing{{"spec1", 1}, {"sub", 2}, {".", 2}, {"..", 2}}), all);
    EXPECT_EQ((Listing{{"spec1", 1}}), wild);
}

} // namespace
