// The read harness's body: container bytes -> the library's load -> both
// reports and the check, then every texture as a picture and the overview page. A texture
// that can be shown must come back from its PNG as the same texel bytes. Shared by the fuzzing main and the corpus replay
// in the test suite, so a fixed finding stays fixed without a fuzzing run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "api/handle.hpp"
#include "fuzz/harness_folder.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace kt::fuzz {

[[noreturn]] inline void texture_invariant_broken(const char* what) {
    std::fprintf(stderr, "texture invariant broken: %s\n", what);
    std::abort();
}

inline void check_textures(const km::model& m) {
    std::vector<km::texture_entry> list = km::list_textures(m);
    for (const km::texture_entry& e : list) {
        if (!e.shown) continue;
        const km::texconfig& t = m.texconfigs[static_cast<std::size_t>(e.index)];
        auto png = km::png_encode(km::decode_texture(t));
        if (!png) texture_invariant_broken("showable texture gives no PNG");
        auto rgba = km::png_decode_rgba(*png, {t.width, t.height});
        if (!rgba) texture_invariant_broken("written PNG does not read back");
        const auto layout = km::texel_layout_of(t.format_num, t.depth);
        auto texels = km::encode_texels(*layout, t.width, t.height, *rgba, t.texdata.bytes(), t.texdata.length);
        if (!std::equal(texels.begin(), texels.end(), t.texdata.bytes().begin(), t.texdata.bytes().end()))
            texture_invariant_broken("texels change through their PNG");
    }
    std::string page = km::overview_page(m, "fuzz.Z", list);
    if (page.find("</html>") == std::string::npos) texture_invariant_broken("page cut short");
}

[[noreturn]] inline void check_invariant_broken(const char* what) {
    std::fprintf(stderr, "check invariant broken: %s\n", what);
    std::abort();
}

// Kinds in table order, never a load problem for a loaded model, at most
// 100 of a kind plus one "N more", and a line that says ok exactly when empty.
inline void run_check(const kestrelmod::model& m) {
    const std::vector<kestrelmod::problem> problems = kestrelmod::check_problems(m);
    std::array<int, 16> per_kind{};
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const auto k = static_cast<std::size_t>(problems[i].kind);
        if (problems[i].kind == kestrelmod::problem_kind::load) check_invariant_broken("load problem for a loaded model");
        if (i > 0 && problems[i].kind < problems[i - 1].kind) check_invariant_broken("kinds out of order");
        if (++per_kind[k] > 101) check_invariant_broken("more than 100 of a kind");
        if (problems[i].message.empty()) check_invariant_broken("empty message");
    }
    const std::string line = kestrelmod::check_line("fuzz.Z", problems);
    if ((line.find("\"ok\": true") != std::string::npos) != problems.empty()) check_invariant_broken("verdict");
}

// Unpacking a loaded model and packing the folder gives the image an edit
// changing nothing writes of it, whatever the file held (links that form no
// tree, cut-short data, NaN floats).
inline void check_pack_of_unpack(kestrelmod::model& loaded) {
    km::model& m = km::record_of(loaded);
    std::map<std::string, std::vector<std::uint8_t>> files;
    km::folder_contents contents = km::unpack_contents(m, "fuzz.Z");
    const std::vector<std::uint8_t> written = image_of(m);
    // unpack refuses exactly the models no write can hold.
    if (contents.error.has_value() != written.empty()) {
        std::fprintf(stderr, "unpack %s a model a write %s\n", contents.error ? "refused" : "took",
                     written.empty() ? "cannot hold" : "holds");
        std::abort();
    }
    if (contents.error) return;
    for (km::unpacked_file& f : contents.files) files[f.name] = std::move(f.bytes);
    km::folder_access access{"", &files};
    auto packed = std::make_unique<km::model>();
    if (auto refused = km::read_folder(access, *packed)) {
        if (written.empty() && refused->message == "model image too large") return;
        std::fprintf(stderr, "pack refused the unpacked folder: %s\n", refused->message.c_str());
        std::abort();
    }
    if (image_of(*packed) != written) {
        std::fprintf(stderr, "pack of unpack differs from the no-op write\n");
        std::abort();
    }
}

inline void read_one(const std::uint8_t* data, std::size_t size) {
    kestrelmod::load_result in = kestrelmod::load_bytes(std::span(data, size));
    if (!in) {
        (void)kestrelmod::load_problem(in.error());
        return;
    }
    run_check(*in->model);
    for (const kestrelmod::diagnostic& d : in->diagnostics) (void)kestrelmod::message(d);
    (void)kestrelmod::inspect_report(*in->model, "fuzz.Z");
    (void)kestrelmod::validate_report(*in->model, "fuzz.Z");
    check_textures(km::record_of(*in->model));
    check_pack_of_unpack(*in->model);
}

}  // namespace kt::fuzz
