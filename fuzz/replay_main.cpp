// Runs a fuzz target's entry point once over each given file, and over every
// file in each given folder (names starting with a dot are skipped), without
// libFuzzer: the test suite replays the seed corpora and the regression cases
// this way in every build, sanitized or not. A failing input aborts the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

void replay(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        exit(2);
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    // A copy of exactly the input's size, so a read past its end is caught.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    static const uint8_t nothing = 0;
    LLVMFuzzerTestOneInput(data.empty() ? &nothing : data.data(), data.size());
}

}  // namespace

int main(int argc, char **argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; i++) {
        fs::path arg(argv[i]);
        if (fs::is_regular_file(arg)) {
            replay(arg);
            count++;
            continue;
        }
        if (!fs::is_directory(arg)) {
            fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(arg)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path &file : files)
            replay(file);
        count += files.size();
    }
    printf("replayed %zu inputs\n", count);
    return 0;
}
