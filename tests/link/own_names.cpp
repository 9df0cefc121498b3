// A program with names of its own in namespace km, spelled as the library's
// internals once were (same types, same functions, same mangled names), linked
// against the library as an ordinary user would. The library must never call
// them, and the program's own calls must reach them.
//
//   own_names <head.Z>     exit 0 when both hold; each fault on standard error
#include <kestrelmod/kestrelmod.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.hpp"

namespace km {

struct model {
    int state = 0;
};
struct text_sink {
    std::string buf;
};
struct pixel_image {
    int unused = 0;
};

struct call_counts {
    int free_model = 0;
    int json_string = 0;
    int put_int = 0;
    int sync_directory = 0;
    int tarn_compress = 0;
    int png_encode = 0;
};
call_counts calls;

void free_model(model& m) {
    ++calls.free_model;
    m.state = -1;
}
void json_string(text_sink& out, std::string_view s) {
    ++calls.json_string;
    out.buf.append(s);
}
void put_int(text_sink& out, std::int64_t v) {
    ++calls.put_int;
    out.buf += std::to_string(v);
}
bool sync_directory(const char*) {
    ++calls.sync_directory;
    return false;
}
std::optional<std::vector<std::uint8_t>> tarn_compress(std::span<const std::uint8_t>) {
    ++calls.tarn_compress;
    return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> png_encode(const pixel_image&) {
    ++calls.png_encode;
    return std::nullopt;
}

}  // namespace km

namespace {

int faults = 0;

void expect(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "FAULT: %s\n", what.c_str());
    ++faults;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string counts_text(const km::call_counts& c) {
    return "free_model " + std::to_string(c.free_model) + ", json_string " + std::to_string(c.json_string) +
           ", put_int " + std::to_string(c.put_int) + ", sync_directory " + std::to_string(c.sync_directory) +
           ", tarn_compress " + std::to_string(c.tarn_compress) + ", png_encode " + std::to_string(c.png_encode);
}

// Load, report, edit, save, read back, write the textures folder: every path
// on which the library frees models, writes JSON, compresses, syncs a folder
// and encodes pictures.
void use_the_library(const std::string& example, const kt::scratch& dir) {
    std::ifstream in(example, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kestrelmod::load_result loaded = kestrelmod::load_bytes(file);
    expect(loaded && loaded->model, "the example model loads");
    if (!loaded) return;
    kestrelmod::model& m = *loaded->model;

    expect(contains(kestrelmod::inspect_report(m, "head.Z"), "\"numtexconfigs\": 5"), "inspect report of the example");
    const kestrelmod::status applied =
        kestrelmod::apply_edit(m, R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})");
    expect(applied.ok(), "add_toggle applies: " + (applied ? std::string() : applied.error().message));

    const std::string out = dir / "out.Z";
    expect(kestrelmod::save_file(m, out).ok(), "save_file writes " + out);
    kestrelmod::load_result back = kestrelmod::load_file(out);
    expect(back && back->model, "the saved model loads back");
    if (back)
        expect(contains(kestrelmod::validate_report(*back->model, "out.Z"), R"("HAT": { "present": true)"),
               "the saved model holds the new HAT toggle");

    const kestrelmod::folder_result pictures = kestrelmod::write_textures(m, "head.Z", dir / "tex");
    expect(pictures.ok(), "write_textures: " + (pictures ? std::string() : pictures.error().message));
    std::ifstream png_file(dir / "tex/texture-00.png", std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(png_file)),
                                        std::istreambuf_iterator<char>());
    expect(kestrelmod::png_decode(png).has_value(), "texture-00.png reads back as a picture");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: own_names <head.Z>\n");
        return 2;
    }
    {
        const kt::scratch dir;
        use_the_library(argv[1], dir);
    }  // both models freed here, by the library's own deleter
    expect(counts_text(km::calls) == counts_text(km::call_counts{}),
           "the library called the program's own km:: functions: " + counts_text(km::calls));

    km::model mine;
    km::free_model(mine);
    km::text_sink sink;
    km::json_string(sink, "a");
    km::put_int(sink, 7);
    expect(!km::sync_directory(".") && !km::tarn_compress({}) && !km::png_encode(km::pixel_image{}),
           "the program's own functions give their own results");
    expect(mine.state == -1 && sink.buf == "a7", "the program's own functions did their own work");
    const km::call_counts once{1, 1, 1, 1, 1, 1};
    expect(counts_text(km::calls) == counts_text(once),
           "each of the program's own functions ran once for its own call: " + counts_text(km::calls));
    return faults == 0 ? 0 : 1;
}
