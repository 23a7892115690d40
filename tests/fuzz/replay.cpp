/*
 * replay.cpp -- runs a fuzz harness once on every file of the folders or files given, so that
 * the corpora in the tree are regression tests of every build, with or without libFuzzer.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replayFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        // Absolute, since a harness may change the working directory (a listing does).
        char* full = realpath(argv[i], nullptr);
        if (!full) {
            std::perror(argv[i]);
            return 1;
        }
        const std::string path = full;
        std::free(full);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ok = replayFile(path) && ok;
            ++files;
            continue;
        }
        std::vector<std::string> names;
        if (DIR* dir = opendir(path.c_str())) {
            while (struct dirent* e = readdir(dir))
                if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
            closedir(dir);
        }
        for (const std::string& name : names) {
            ok = replayFile(name) && ok;
            ++files;
        }
    }
    std::printf("replayed %d inputs\n", files);
    return ok && files > 0 ? 0 : 1;
}
