// Several processes on one spectrum file: concurrent structural changes, a reader and writer
// beside another process that deletes, re-creates or grows the file, and processes killed at
// random instants of their changes. VORN_SOAK_SECONDS lengthens the timed runs.
#include "fixtures/specfile.h"
#include "store/vornstore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double soakSeconds(double usual) {
    const char* s = getenv("VORN_SOAK_SECONDS");
    return s && atof(s) > 0 ? atof(s) : usual;
}

// Runs fn in a child process that first waits for the gate (a pipe whose writing end the
// parent closes), and exits 0 when fn returns true.
pid_t spawn(const std::function<bool()>& fn, const int* gate = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (gate) {
            close(gate[1]);
            if (read(gate[0], &c, 1) < 0) _exit(3);
        }
        if (fn()) _exit(0);
        fprintf(stderr, "child failed: %s (0x%x)\n", errmsg ? errmsg : "", unsigned(KAPerrno));
        _exit(1);
    }
    return pid;
}

// Waits for pid; "exit N" or "signal N".
std::string outcome(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "lost";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Runs fns at once, released together, and returns their outcomes.
std::vector<std::string> together(const std::vector<std::function<bool()>>& fns) {
    int gate[2];
    if (pipe(gate) != 0) return {};
    std::vector<pid_t> pids;
    for (const auto& fn : fns)
        pids.push_back(spawn(fn, gate));
    close(gate[0]);
    close(gate[1]);
    std::vector<std::string> out;
    for (pid_t pid : pids)
        out.push_back(outcome(pid));
    return out;
}

int create1d(const std::string& p, int32_t range, int32_t type = 5) {
    int32_t base[1] = {0}, r[1] = {range};
    return vornCreateSpectrum(p.c_str(), 1, base, r, 0, type, 0, type);
}

int write1d(const std::string& p, int32_t base, const std::vector<int32_t>& v, int a = 1) {
    int32_t b[1] = {base}, r[1] = {int32_t(v.size())};
    uint32_t status = 0;
    return vornWriteSpectrum(p.c_str(), a, 0, int32_t(v.size()), b, r, 5 | 0x100, v.data(),
                             &status);
}

// Array a's counts as int32, or an empty vector when the read fails (*code says why).
std::vector<int32_t> read1d(const std::string& p, int32_t n, int a = 1, uint32_t* code = nullptr) {
    int32_t b[1] = {0}, r[1] = {n}, c[1] = {1};
    std::vector<int32_t> v(size_t(n), 0);
    uint32_t status = 0;
    KAPerrno = 0;
    int rc = vornReadSpectrum(p.c_str(), a, 0, n, b, r, c, 5, v.data(), &status);
    if (code) *code = KAPerrno;
    if (rc != KAP_OK) return {};
    return v; // a native-order file: uncompressed reads come in host order
}

bool readText(const std::string& p, unsigned number, std::string* text) {
    unsigned length = 0;
    if (vornReadStringBounded(p.c_str(), KAP_STRING_INFORMATION, number, &length, nullptr, 0) !=
        KAP_OK)
        return false;
    text->assign(length, '\0');
    return vornReadStringBounded(p.c_str(), KAP_STRING_INFORMATION, number, &length, &(*text)[0],
                                 length) == KAP_OK;
}

bool writeText(const std::string& p, unsigned number, const std::string& text) {
    return vornWriteString(p.c_str(), KAP_STRING_INFORMATION, number, unsigned(text.size()),
                           text.data()) == KAP_OK;
}

std::vector<int32_t> ramp(size_t n, int32_t from) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = from + int32_t(i);
    return v;
}

std::string textOf(unsigned number, size_t length) {
    std::string t(length, char('a' + number % 26));
    for (size_t i = 0; i < length; i += 97)
        t[i] = char('0' + number % 10);
    return t;
}

class Sharing : public testing::Test {
  protected:
    void TearDown() override { vornUnmapFile(&DirectDesc); }
    vorntest::TempDir dir;
};

// Both processes find the array without counts and allocate it: under the lock the second
// finds the first's allocation and keeps it, so both halves land.
TEST_F(Sharing, FirstWritesOfDisjointHalvesBothLand) {
    const std::string p = dir.file("halves");
    const int32_t n = 4096;
    for (int round = 0; round < 150; ++round) {
        vornDeleteSpectrum(p.c_str());
        ASSERT_EQ(create1d(p, n), KAP_OK) << errmsg;
        std::vector<std::string> out = together({
            [&] { return write1d(p, 0, ramp(n / 2, 1)) == KAP_OK; },
            [&] { return write1d(p, n / 2, ramp(n / 2, 1 + n / 2)) == KAP_OK; },
        });
        ASSERT_EQ(out, (std::vector<std::string>{"exit 0", "exit 0"})) << "round " << round;
        ASSERT_EQ(read1d(p, n), ramp(n, 1)) << "round " << round;
    }
}

// Text writes from two processes serialise on the lock: none is lost, none damages the file.
TEST_F(Sharing, TextsFromTwoProcessesAllLand) {
    const std::string p = dir.file("texts");
    for (int round = 0; round < 60; ++round) {
        vornDeleteSpectrum(p.c_str());
        ASSERT_EQ(create1d(p, 256), KAP_OK) << errmsg;
        ASSERT_EQ(write1d(p, 0, ramp(256, 7)), KAP_OK) << errmsg;
        auto eight = [&](unsigned first) {
            for (unsigned k = first; k < first + 8; ++k)
                if (!writeText(p, k, textOf(k, 40 + 150 * (k % 9)))) return false;
            return true;
        };
        std::vector<std::string> out =
            together({[&] { return eight(1); }, [&] { return eight(9); }});
        ASSERT_EQ(out, (std::vector<std::string>{"exit 0", "exit 0"})) << "round " << round;
        for (unsigned k = 1; k <= 16; ++k) {
            std::string t;
            ASSERT_TRUE(readText(p, k, &t)) << "round " << round << ": " << errmsg;
            ASSERT_EQ(t, textOf(k, 40 + 150 * (k % 9))) << "round " << round << " text " << k;
        }
        ASSERT_EQ(read1d(p, 256), ramp(256, 7)) << "round " << round;
    }
}

// A reader and writer goes on while another process deletes and re-creates the spectrum or
// grows its texts: its calls may fail, but it never dies of a signal.
TEST_F(Sharing, ReaderSurvivesDeletionRecreationAndGrowth) {
    const std::string p = dir.file("busy");
    const int32_t n = 16384;
    ASSERT_EQ(create1d(p, n), KAP_OK);
    const auto until = Clock::now() + std::chrono::duration<double>(soakSeconds(1.5));
    auto user = [&] {
        std::vector<int32_t> v = ramp(n, 0);
        while (Clock::now() < until) {
            write1d(p, 0, v);
            read1d(p, n);
            std::string t;
            readText(p, 1, &t);
        }
        return true;
    };
    auto changer = [&] {
        for (unsigned i = 0; Clock::now() < until; ++i) {
            if (i % 4 == 0) {
                vornDeleteSpectrum(p.c_str());
                create1d(p, n);
            } else {
                writeText(p, 1 + i % 32, textOf(i, 1000 * (i % 64)));
            }
        }
        return true;
    };
    EXPECT_EQ(together({user, changer}), (std::vector<std::string>{"exit 0", "exit 0"}));
}

// One change killed at random instants: each round sets up the file as before, runs the
// change in a child killed after a random delay, and a fresh process then checks that the
// file reads as before or as after.
struct KillCase {
    const char* label;
    std::function<void(const std::string&)> setUp;
    std::function<bool(const std::string&)> change;
    std::function<bool(const std::string&)> before, after;
};

void killAtRandom(const KillCase& c, const std::string& p, int rounds) {
    // The change's own duration, from fork to reaping, bounds the delays.
    c.setUp(p);
    const auto t0 = Clock::now();
    ASSERT_EQ(outcome(spawn([&] { return c.change(p); })), "exit 0") << c.label << ": " << errmsg;
    const double span = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> delay(0, span * 1.2);
    for (int round = 0; round < rounds; ++round) {
        c.setUp(p);
        pid_t pid = spawn([&] { return c.change(p); });
        usleep(useconds_t(delay(random)));
        kill(pid, SIGKILL);
        outcome(pid);
        std::string check = outcome(spawn([&] {
            vornUnmapFile(&DirectDesc);
            return c.before(p) || c.after(p);
        }));
        ASSERT_EQ(check, "exit 0") << c.label << ", round " << round;
    }
}

TEST_F(Sharing, KilledChangesLeaveTheFileAsBeforeOrAsAfter) {
    const int32_t n = 16384;
    const std::vector<int32_t> counts = ramp(n, 100);
    // Three texts of 4 MiB each, laid out directly: 12 MiB of string area behind no counts.
    std::vector<uint8_t> bigTexts;
    {
        vorntest::SpecFile f = vorntest::SpecFile::make("big", {0}, {n}, 5);
        for (int k = 1; k <= 3; ++k)
            f.addString(0, k, textOf(k, 4 << 20));
        bigTexts = f.bytes();
    }
    auto textsIntact = [](const std::string& p, int upTo, size_t length) {
        for (int k = 1; k <= upTo; ++k) {
            std::string t;
            if (!readText(p, k, &t) || t != textOf(k, length)) return false;
        }
        return true;
    };
    auto emptyArray = [&](const std::string& p, int a) {
        uint32_t code = 0;
        return read1d(p, n, a, &code).empty() && code == KAP_ERR_DATA_ACCESS;
    };
    auto smallSpectrum = [&](const std::string& p) {
        vornUnmapFile(&DirectDesc);
        unlink(p.c_str());
        ASSERT_EQ(create1d(p, n), KAP_OK);
        ASSERT_EQ(write1d(p, 0, counts), KAP_OK);
        for (int k = 1; k <= 3; ++k)
            ASSERT_TRUE(writeText(p, k, textOf(k, 300)));
    };
    // A plain write of counts is no transaction: killed halfway, it leaves each count as it
    // was (zero, in a new array) or as written, never anything else.
    auto eachOldOrNew = [&](const std::string& p, int a, const std::vector<int32_t>& written) {
        std::vector<int32_t> v = read1d(p, n, a);
        if (v.size() != written.size()) return false;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] != 0 && v[i] != written[i]) return false;
        return true;
    };
    auto rangeIs = [](const std::string& p, int32_t range) {
        SpectrumDescription d;
        return vornLookupSpectrum(p.c_str(), &d) && d.range[0] == range;
    };
    const std::string big(70000, 'q');

    const KillCase cases[] = {
        {"creation over a never-changed spectrum",
         [&](const std::string& p) {
             vornUnmapFile(&DirectDesc);
             unlink(p.c_str());
             ASSERT_EQ(create1d(p, 16), KAP_OK);
         },
         [&](const std::string& p) { return create1d(p, 32) == KAP_OK; },
         [&](const std::string& p) { return rangeIs(p, 16); },
         [&](const std::string& p) { return rangeIs(p, 32); }},
        {"first write behind 12 MiB of texts",
         [&](const std::string& p) { vorntest::writeFile(p, bigTexts); },
         [&](const std::string& p) { return write1d(p, 0, counts) == KAP_OK; },
         [&](const std::string& p) { return emptyArray(p, 1) && textsIntact(p, 3, 4 << 20); },
         [&](const std::string& p) {
             return eachOldOrNew(p, 1, counts) && textsIntact(p, 3, 4 << 20);
         }},
        {"allocation of array 2", smallSpectrum,
         [&](const std::string& p) { return write1d(p, 0, ramp(n, 5), 2) == KAP_OK; },
         [&](const std::string& p) {
             return emptyArray(p, 2) && read1d(p, n) == counts && textsIntact(p, 3, 300);
         },
         [&](const std::string& p) {
             return eachOldOrNew(p, 2, ramp(n, 5)) && read1d(p, n) == counts &&
                    textsIntact(p, 3, 300);
         }},
        {"a text larger than the string area", smallSpectrum,
         [&](const std::string& p) { return writeText(p, 5, big); },
         [&](const std::string& p) {
             std::string t;
             return readText(p, 5, &t) && t.empty() && textsIntact(p, 3, 300) &&
                    read1d(p, n) == counts;
         },
         [&](const std::string& p) {
             std::string t;
             return readText(p, 5, &t) && t == big && textsIntact(p, 3, 300) &&
                    read1d(p, n) == counts;
         }},
        {"a rewrite of a text", smallSpectrum,
         [&](const std::string& p) { return writeText(p, 2, textOf(7, 300)); },
         [&](const std::string& p) { return textsIntact(p, 3, 300); },
         [&](const std::string& p) {
             std::string t;
             return readText(p, 2, &t) && t == textOf(7, 300) && read1d(p, n) == counts;
         }},
    };
    const std::string p = dir.file("killed");
    for (const KillCase& c : cases)
        killAtRandom(c, p, c.label[0] == 'f' ? 25 : 60);
}

// A creation over the name came between a first write's allocation (locked) and its counts
// (unlocked), judged the zeroed spectrum never written and replaced it: both reported
// success, and the counts were gone.
TEST_F(Sharing, CreationNeverLosesAFirstWriteItRaces) {
    const std::string p = dir.file("raced");
    const int32_t n = 4096;
    const int rounds = int(soakSeconds(0) > 0 ? 1000 : 150);
    for (int round = 0; round < rounds; ++round) {
        vornDeleteSpectrum(p.c_str());
        ASSERT_EQ(create1d(p, n), KAP_OK) << errmsg;
        std::vector<std::string> out = together({
            [&] { return write1d(p, 0, ramp(n, 1)) == KAP_OK; },
            [&] { return create1d(p, n) == KAP_OK || KAPerrno == KAP_ERR_PATHNAME; },
        });
        ASSERT_EQ(out, (std::vector<std::string>{"exit 0", "exit 0"})) << "round " << round;
        ASSERT_EQ(read1d(p, n), ramp(n, 1)) << "round " << round;
    }
}

// Anyone who can read a spectrum can hold a shared lock on it; the owner's changes waited for
// it without limit. Now they give up after the lock timeout, while reads go on.
TEST_F(Sharing, AHeldLockDelaysChangesOnlyForTheTimeout) {
    const std::string p = dir.file("held");
    ASSERT_EQ(create1d(p, 64), KAP_OK);
    ASSERT_EQ(write1d(p, 0, ramp(64, 1)), KAP_OK);
    int holding[2], release[2];
    ASSERT_EQ(pipe(holding), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(p.c_str(), O_RDONLY);
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        char c = 'x';
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0 || write(holding[1], &c, 1) != 1) _exit(1);
        _exit(read(release[0], &c, 1) < 0 ? 1 : 0);
    }
    char c;
    ASSERT_EQ(read(holding[0], &c, 1), 1);

    const int32_t previous = vornSetLockTimeout(300);
    const struct {
        const char* label;
        std::function<int()> change;
    } changes[] = {
        {"text", [&] { return writeText(p, 1, "held") ? 0 : -1; }},
        {"zero", [&] { return vornZeroSpectrum(p.c_str(), 1); }},
        {"delete", [&] { return vornDeleteSpectrum(p.c_str()); }},
        {"options", [&] { return vornChangeArrayOptions(p.c_str(), 1, 0, 4); }},
    };
    for (const auto& ch : changes) {
        const auto t0 = Clock::now();
        EXPECT_EQ(ch.change(), -1) << ch.label;
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_EQ(KAPerrno, KAP_ERR_IN_USE) << ch.label;
        EXPECT_STREQ(errmsg, "Spectrum locked by another process") << ch.label;
        EXPECT_GE(took, 0.25) << ch.label;
        EXPECT_LT(took, 3.0) << ch.label;
    }
    // No wait at all with 0; reads and writes of allocated counts take no lock.
    vornSetLockTimeout(0);
    const auto t0 = Clock::now();
    EXPECT_FALSE(writeText(p, 1, "held"));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.2);
    EXPECT_EQ(vornSetLockTimeout(previous), 0);
    EXPECT_EQ(write1d(p, 0, ramp(64, 5)), KAP_OK) << errmsg;
    EXPECT_EQ(read1d(p, 64), ramp(64, 5));

    // Released, the lock is had and the change goes through.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    EXPECT_EQ(outcome(holder), "exit 0");
    EXPECT_TRUE(writeText(p, 1, "free")) << errmsg;
    for (int fd : {holding[0], holding[1], release[0], release[1]})
        close(fd);
}

// An open that failed read-write for a file being re-created (ENOENT) fell back to
// read-only, found the new file, and kept it mapped read-only: every later change failed
// with "No write Access" until the file changed size.
TEST_F(Sharing, WritesBesideARecreatingNeighbourNeverFailForAccess) {
    const std::string p = dir.file("recreated");
    const int32_t n = 256;
    ASSERT_EQ(create1d(p, n), KAP_OK);
    const auto until = Clock::now() + std::chrono::duration<double>(soakSeconds(1.5));
    auto writer = [&] {
        long denied = 0;
        while (Clock::now() < until)
            if (write1d(p, 0, ramp(n, 1)) != KAP_OK && KAPerrno == KAP_ERR_DATA_ACCESS &&
                strcmp(errmsg, "No write Access") == 0)
                ++denied;
        if (denied) fprintf(stderr, "%ld writes denied access\n", denied);
        return denied == 0;
    };
    auto recreator = [&] {
        while (Clock::now() < until) {
            vornDeleteSpectrum(p.c_str());
            create1d(p, n);
        }
        return true;
    };
    EXPECT_EQ(together({writer, recreator}), (std::vector<std::string>{"exit 0", "exit 0"}));
}

// Writes and zeroings of a whole 2 Mi-channel window, alternated in a child killed at a random
// instant: every count must then be whole, either operation's value and no mix of their bytes.
// The two values of a count differ in every byte, so any torn store shows. Each way counts
// reach the mapping has its row: a plain copy, a byte reversal, a conversion, a zeroing.
TEST_F(Sharing, KilledWritesLeaveEachCountWhole) {
    const int32_t n = 2 << 20;
    const std::string p = dir.file("whole");
    std::vector<int32_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    std::vector<int16_t> a16(static_cast<size_t>(n)), b16(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        a[size_t(i)] = int32_t(0x11223344u + uint32_t(i % 0x50) * 0x01010101u);
        b[size_t(i)] = ~a[size_t(i)];
        a16[size_t(i)] = int16_t(0x1122 + i % 0x5000);
        b16[size_t(i)] = int16_t(~a16[size_t(i)]);
    }
    auto reversed = [](std::vector<int32_t> v) {
        for (int32_t& x : v)
            x = int32_t(__builtin_bswap32(uint32_t(x)));
        return v;
    };
    auto put = [&](const void* data, int32_t typeWord) {
        int32_t base[1] = {0}, range[1] = {n};
        uint32_t status = 0;
        return vornWriteSpectrum(p.c_str(), 1, 0, n, base, range, typeWord, data, &status) ==
               KAP_OK;
    };
    const std::vector<int32_t> ar = reversed(a), br = reversed(b), zero(size_t(n), 0);
    const std::vector<int32_t> a16w(a16.begin(), a16.end()), b16w(b16.begin(), b16.end());
    struct Way {
        const char* label;
        std::function<bool()> first, second;
        const std::vector<int32_t>&one, &other;
    };
    const Way ways[] = {
        {"host-order copy", [&] { return put(a.data(), 5 | 0x100); },
         [&] { return put(b.data(), 5 | 0x100); }, a, b},
        {"byte-reversed source", [&] { return put(ar.data(), 5); },
         [&] { return put(br.data(), 5); }, a, b},
        {"int16 converted", [&] { return put(a16.data(), 3 | 0x100); },
         [&] { return put(b16.data(), 3 | 0x100); }, a16w, b16w},
        {"zeroing", [&] { return put(a.data(), 5 | 0x100); },
         [&] { return vornZeroSpectrum(p.c_str(), 1) == KAP_OK; }, a, zero},
    };
    std::mt19937 random(4711);
    for (const Way& w : ways) {
        vornUnmapFile(&DirectDesc);
        unlink(p.c_str());
        ASSERT_EQ(create1d(p, n), KAP_OK) << errmsg;
        ASSERT_TRUE(w.first()) << w.label << ": " << errmsg;
        // Both operations once, timed, bound the instants of the kills.
        const auto t0 = Clock::now();
        ASSERT_TRUE(w.second() && w.first()) << w.label << ": " << errmsg;
        const double pair = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        std::uniform_real_distribution<double> delay(pair * 0.5, pair * 3);
        for (int round = 0; round < 12; ++round) {
            pid_t pid = spawn([&] {
                for (;;)
                    if (!w.second() || !w.first()) return false;
            });
            usleep(useconds_t(delay(random)));
            kill(pid, SIGKILL);
            ASSERT_EQ(outcome(pid), "signal 9") << w.label << ", round " << round;
            vornUnmapFile(&DirectDesc);
            const std::vector<int32_t> v = read1d(p, n);
            ASSERT_EQ(v.size(), size_t(n)) << w.label << ": " << errmsg;
            size_t torn = 0, first = 0;
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i] != w.one[i] && v[i] != w.other[i] && torn++ == 0) first = i;
            ASSERT_EQ(torn, 0u) << w.label << ", round " << round << ": count " << first
                                << " reads 0x" << std::hex << v[first] << ", neither 0x"
                                << w.one[first] << " nor 0x" << w.other[first];
        }
    }
}

} // namespace
