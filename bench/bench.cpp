// Side-by-side timings of the tool's library path against the floor: reading
// and inflating the file for inspect and validate, inflating the input and
// deflating the edited image for edit; and check against validate. Prints the
// ratios of median times.
//
//   kestrelmod_bench [benchmark options]   run (9 repetitions unless told otherwise)
//   kestrelmod_bench --write-models DIR    write the models, requests, edited and unchanged
//                                          images, and crafted.Z (many lists over one huge run)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "container/container.hpp"
#include "floor.h"
#include "kestrelmod/kestrelmod.hpp"
#include "models.hpp"

namespace {

struct bench_model {
    std::string name;     // "large" or "small"
    std::string path;     // the compressed model file
    std::string request;  // one add_toggle
    std::vector<std::uint8_t> edited;  // the image that edit writes
    std::vector<std::uint8_t> unchanged;  // the image an edit changing nothing writes
};

bool write_bytes(const std::string& path, const void* data, std::size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    f.close();
    return static_cast<bool>(f);
}

// Everything the command-line tool does for inspect or validate, short of
// writing to a descriptor.
bool library_report(const std::string& path, bool inspect, std::string& out) {
    kestrelmod::load_result in = kestrelmod::load_file(path);
    if (!in) return false;
    out = inspect ? kestrelmod::inspect_report(*in->model, "model.Z") : kestrelmod::validate_report(*in->model, "model.Z");
    return true;
}

struct edit_done {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> container;
};

// The edit command's work: load, apply the request, write and compress the
// image, and the status object it prints. The file write itself is left out.
edit_done library_edit(const std::string& path, const std::string& request, std::string& out) {
    edit_done done;
    kestrelmod::load_result in = kestrelmod::load_file(path);
    if (!in) {
        done.error = "unreadable";
        return done;
    }
    if (kestrelmod::status applied = kestrelmod::apply_edit(*in->model, request); !applied) {
        done.error = applied.error().message;
        return done;
    }
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*in->model);
    if (!saved) {
        done.error = saved.error().message;
        return done;
    }
    out = kestrelmod::status_ok(*saved->written, "out.Z", "model.Z");
    done.ok = true;
    done.container = std::move(saved->bytes);
    return done;
}

// Builds one model, checks that it reads back, writes it and finds the
// image its edit writes. Exits on any failure: timing a broken model is useless.
bench_model make_model(const std::string& dir, const std::string& name, const kb::model_plan& plan) {
    kb::built_model built = kb::build_model(plan);
    kb::read_back back = kb::check_model(built);
    if (!back.problem.empty()) {
        std::fprintf(stderr, "%s model: %s\n", name.c_str(), back.problem.c_str());
        std::exit(1);
    }
    bench_model bm;
    bm.name = name;
    bm.path = dir + "/" + name + ".Z";
    bm.request = kb::add_toggle_request(back.first_dl);
    auto container = km::tarn_compress(built.image);
    if (!container || !write_bytes(bm.path, container->data(), container->size())) {
        std::fprintf(stderr, "cannot write %s\n", bm.path.c_str());
        std::exit(1);
    }
    std::string out;
    edit_done done = library_edit(bm.path, bm.request, out);
    km::fault why;
    std::optional<km::unwrapped_image> edited;
    if (done.ok) edited = km::unwrap_container(done.container, why);
    if (!edited) {
        std::fprintf(stderr, "%s model: the edit failed: %s\n", name.c_str(), done.error.c_str());
        std::exit(1);
    }
    bm.edited.assign(edited->image->begin(), edited->image->begin() + edited->length);
    // The image an edit changing nothing writes: what pack writes of the
    // model's unpacked folder, for pack's floor.
    kestrelmod::load_result same = kestrelmod::load_file(bm.path);
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*same->model);
    std::optional<km::unwrapped_image> noop;
    if (saved) noop = km::unwrap_container(saved->bytes, why);
    if (!noop) {
        std::fprintf(stderr, "%s model: the no-op write failed\n", name.c_str());
        std::exit(1);
    }
    bm.unchanged.assign(noop->image->begin(), noop->image->begin() + noop->length);
    std::fprintf(stderr, "%s model: image %zu bytes, file %zu bytes, %d nodes, edited image %zu bytes\n", name.c_str(),
                 built.image.size(), container->size(), plan.nodes, bm.edited.size());
    return bm;
}

int write_models(const char* dir) {
    for (auto [name, plan] : {std::pair{"large", kb::large_plan}, std::pair{"small", kb::small_plan}}) {
        bench_model bm = make_model(dir, name, plan);
        const std::string base = std::string(dir) + "/" + name;
        if (!write_bytes(base + ".request.json", bm.request.data(), bm.request.size()) ||
            !write_bytes(base + ".edited.img", bm.edited.data(), bm.edited.size()) ||
            !write_bytes(base + ".unchanged.img", bm.unchanged.data(), bm.unchanged.size())) {
            std::fprintf(stderr, "cannot write into %s\n", dir);
            return 1;
        }
    }
    auto crafted = km::tarn_compress(kb::many_lists_over_one_run());
    const std::string crafted_path = std::string(dir) + "/crafted.Z";
    if (!crafted || !write_bytes(crafted_path, crafted->data(), crafted->size())) {
        std::fprintf(stderr, "cannot write %s\n", crafted_path.c_str());
        return 1;
    }
    return 0;
}

// Keeps the median of every benchmark for the ratio table.
class median_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // run name -> median CPU time

    // Colours only on a terminal, so saved output stays plain text.
    median_reporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& r : reports)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                medians[r.run_name.str()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(reports);
    }
};

void register_benchmarks(const std::vector<bench_model>& models) {
    for (const bench_model& bm : models) {
        const bench_model* p = &bm;
        benchmark::RegisterBenchmark(("floor_read_inflate/" + bm.name).c_str(), [p](benchmark::State& st) {
            for (auto _ : st) {
                std::size_t length = 0;
                unsigned char* image = floor_read_inflate(p->path.c_str(), &length);
                if (!image) st.SkipWithError("floor could not inflate");
                benchmark::DoNotOptimize(image);
                std::free(image);
            }
        })->Unit(benchmark::kMicrosecond);
        for (bool inspect : {true, false}) {
            benchmark::RegisterBenchmark(((inspect ? "inspect/" : "validate/") + bm.name).c_str(),
                                         [p, inspect](benchmark::State& st) {
                                             std::string out;
                                             for (auto _ : st) {
                                                 if (!library_report(p->path, inspect, out)) st.SkipWithError("report failed");
                                                 benchmark::DoNotOptimize(out.data());
                                             }
                                         })
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark(("check/" + bm.name).c_str(), [p](benchmark::State& st) {
            std::string out;
            for (auto _ : st) {
                out = kestrelmod::check_line("model.Z", kestrelmod::check_file(p->path));
                benchmark::DoNotOptimize(out.data());
            }
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("floor_edit/" + bm.name).c_str(), [p](benchmark::State& st) {
            for (auto _ : st) {
                std::size_t size = 0;
                unsigned char* out = floor_edit(p->path.c_str(), p->edited.data(), p->edited.size(), &size);
                if (!out) st.SkipWithError("floor could not deflate");
                benchmark::DoNotOptimize(out);
                std::free(out);
            }
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("edit/" + bm.name).c_str(), [p](benchmark::State& st) {
            std::string out;
            for (auto _ : st) {
                edit_done done = library_edit(p->path, p->request, out);
                if (!done.ok) st.SkipWithError("edit failed");
                benchmark::DoNotOptimize(out.data());
            }
        })->Unit(benchmark::kMicrosecond);
    }
}

void print_ratios(const std::map<std::string, double>& medians, const std::vector<bench_model>& models) {
    struct pair {
        const char* what;
        const char* floor;
        double target;  // 0: no target
    };
    const pair pairs[] = {{"inspect", "floor_read_inflate", 1.10},
                          {"validate", "floor_read_inflate", 0.0},
                          {"check", "validate", 1.15},
                          {"edit", "floor_edit", 1.05}};
    std::printf("\nMedian CPU time against the floor (same run):\n");
    std::printf("%-16s %12s %12s %8s %s\n", "command/model", "tool us", "floor us", "ratio", "");
    for (const bench_model& bm : models)
        for (const pair& p : pairs) {
            auto t = medians.find(std::string(p.what) + "/" + bm.name);
            auto f = medians.find(std::string(p.floor) + "/" + bm.name);
            if (t == medians.end() || f == medians.end() || f->second <= 0) continue;
            const double ratio = t->second / f->second;
            std::string note;
            if (p.target > 0 && bm.name == "large")
                note = (ratio <= p.target ? "within " : "OVER ") + std::to_string(p.target).substr(0, 4) + "x";
            std::printf("%-16s %12.1f %12.1f %7.2fx %s\n", (std::string(p.what) + "/" + bm.name).c_str(), t->second,
                        f->second, ratio, note.c_str());
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-models") == 0) return write_models(argv[2]);

    // Medians need repetitions; use nine unless the caller chose.
    std::vector<char*> args(argv, argv + argc);
    bool chose = false;
    for (int i = 1; i < argc; ++i) chose = chose || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    std::string reps = "--benchmark_repetitions=9", aggregates = "--benchmark_report_aggregates_only=true";
    if (!chose) {
        args.push_back(reps.data());
        args.push_back(aggregates.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    // Scratch space under $TMPDIR (default /tmp), removed on every way out.
    const char* tmp_root = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp_root && *tmp_root ? tmp_root : "/tmp") + "/kestrelmod-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    struct remove_dir {
        const std::string& path;
        ~remove_dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    std::vector<bench_model> models;
    models.push_back(make_model(dir, "large", kb::large_plan));
    models.push_back(make_model(dir, "small", kb::small_plan));
    register_benchmarks(models);

    median_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios(reporter.medians, models);

    return 0;
}
