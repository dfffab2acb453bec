// Loading the catalogue against the plainest way to read the same files: the
// catalogue's reading, allocation and checksums should cost little beyond the reads.
#include "bench_cards.h"
#include "package/catalogue.h"
#include "package/package_format.h"
#include "platform/host_objects.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kPackages = 8;
constexpr size_t kPackageSize = size_t{16} << 20;

// Eight 16 MiB packages in a scratch folder, written once and removed at exit; after
// the writing they sit in the page cache, so both sides read from memory.
class PackageFolder {
public:
    PackageFolder() {
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_path = fs::temp_directory_path() / ("qvbench-" + std::to_string(stamp));
        fs::create_directories(m_path);
        for (int i = 0; i < kPackages; ++i) {
            fs::path file = m_path / ("p" + std::to_string(i) + ".qvf");
            BenchPackage package;
            package.sectionSize = static_cast<uint32_t>(kPackageSize - HeaderSizeFor(1));
            package.productId = static_cast<uint16_t>(0x100 + i);
            WriteBenchPackage(file, package);
            m_files.push_back(file);
        }
    }
    ~PackageFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    const std::vector<fs::path>& files() const { return m_files; }

private:
    fs::path m_path;
    std::vector<fs::path> m_files;
};

const PackageFolder& Folder() {
    static const PackageFolder folder;
    return folder;
}

int64_t TotalBytes(const benchmark::State& state) {
    return static_cast<int64_t>(state.iterations()) * kPackages *
           static_cast<int64_t>(kPackageSize);
}

void BM_LoadPackages(benchmark::State& state) {
    const PackageFolder& folder = Folder();
    os::host::SetModulePath(os::host::FromHostPath((folder.path() / "VEVuzudad.exe").string()));
    for (auto _ : state) {
        CQVSettings settings;
        settings.LoadPackages();
        if (settings.m_vecPackages.size() != kPackages)
            state.SkipWithError("not every package was accepted");
        settings.ClearPackages();
    }
    os::host::SetModulePath(u"");
    state.SetBytesProcessed(TotalBytes(state));
}

// std::ifstream with its default buffer, every file into one buffer used again.
void BM_PlainReads(benchmark::State& state) {
    const PackageFolder& folder = Folder();
    std::vector<char> buffer(kPackageSize);
    for (auto _ : state) {
        for (const fs::path& file : folder.files()) {
            std::ifstream in(file, std::ios::binary);
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (static_cast<size_t>(in.gcount()) != kPackageSize)
                state.SkipWithError("short read");
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(TotalBytes(state));
}

// The same reads into a new buffer per file, all kept until the last file is read: the
// least that any reader pays which keeps every body in memory, as the catalogue must.
void BM_PlainReadsIntoNewBuffers(benchmark::State& state) {
    const PackageFolder& folder = Folder();
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> kept;
        for (const fs::path& file : folder.files()) {
            kept.emplace_back(new char[kPackageSize]);
            std::ifstream in(file, std::ios::binary);
            in.read(kept.back().get(), static_cast<std::streamsize>(kPackageSize));
            if (static_cast<size_t>(in.gcount()) != kPackageSize)
                state.SkipWithError("short read");
        }
        benchmark::DoNotOptimize(kept.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(TotalBytes(state));
}

BENCHMARK(BM_LoadPackages)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PlainReads)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PlainReadsIntoNewBuffers)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Time of LoadPackages over time of the plain reads, as a ratio of their rates. The goal
// is set against the reads into new buffers, which pay for fresh memory as the catalogue
// must; the reads into one buffer used again show what that memory costs.
const bool kRatio =
    qvbench::RegisterRatio({"LoadPackages / plain reads into new buffers, kept (8 x 16 MiB)",
                            "BM_PlainReadsIntoNewBuffers", "BM_LoadPackages", 1.1, false});
const bool kReference =
    qvbench::RegisterRatio({"LoadPackages / plain reads into one buffer (8 x 16 MiB)",
                            "BM_PlainReads", "BM_LoadPackages"});

} // namespace
