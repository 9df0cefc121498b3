// The edit harness's body: a request text and a model -> the edit flow up to
// the written image; when the edit succeeds, what was written must read back
// cleanly. Shared by the fuzzing main and the corpus replay in the test suite.
//
// Input: the request text, then the separator line "\n--model--\n", then the
// model: a model file when it starts with the container magic, otherwise a
// model image that is wrapped first (so mutations reach the image directly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handle.hpp"
#include "container/container.hpp"
#include "edit/edit.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "model/reader.hpp"
#include "writer/writer.hpp"

namespace kt::fuzz {

// Images longer than this are checked before compression only: deflating a
// crafted file's image of up to 16 MiB at level 9 takes seconds, and the
// fuzzer would stall on such inputs instead of exploring.
inline constexpr std::uint32_t compress_check_limit = 1u << 20;

// Reads an image back and compares it with the edited record; the broken
// invariant, or nullptr.
inline const char* check_written(const km::model& m, const std::shared_ptr<km::byte_store>& image, std::uint32_t length) {
    km::image_layout layout{};
    km::collect_written_nodes(m, layout.dfs_order, layout.dfs_count);
    km::node_diagnostics found;
    auto back = std::make_unique<km::model>();
    if (!km::read_model(*back, image, length, found)) return "written image too small";
    if (!found.empty()) return "written image reads back with node errors";
    if (back->num_nodes != layout.dfs_count) return "node count differs from the nodes written";
    if (back->numparts != m.numparts) return "parts count differs";
    if (back->numtexconfigs != m.numtexconfigs) return "texconfig count differs";
    return nullptr;
}

struct edit_check {
    bool written = false;     // the edit succeeded and its image was checked
    bool compressed = false;  // ... through the compressed file, not the bare image
    const char* broken = nullptr;  // the invariant that failed, if any
};

// Runs one input through the steps of the edit command.
inline edit_check edit_one(const std::uint8_t* data, std::size_t size) {
    edit_check r;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view sep = "\n--model--\n";
    std::size_t at = input.find(sep);
    if (at == std::string_view::npos || at > 65535) return r;
    std::string request(input.substr(0, at));  // zero-terminated, like the request buffer
    std::vector<std::uint8_t> file(data + at + sep.size(), data + size);
    if (file.size() < 2 || file[0] != 0x11 || file[1] != 0x73) {
        auto wrapped = km::tarn_compress(file);
        if (!wrapped) return r;
        file = std::move(*wrapped);
    }

    kestrelmod::load_result in = kestrelmod::load_bytes(file);
    if (!in) return r;
    km::model* m = &km::record_of(*in->model);

    // The steps of the edit command: apply, lay out and emit, compress.
    if (km::apply_edits(*m, request.c_str())) return r;
    km::image_buffer out;
    if (!km::serialize_model(*m, out)) return r;
    r.written = true;
    if (out.length > compress_check_limit) {
        auto written = std::make_shared<km::byte_store>(out.data.begin(), out.data.end());
        r.broken = check_written(*m, written, out.length);
        return r;
    }
    auto container = km::tarn_compress(std::span<const std::uint8_t>(out.data.data(), out.length));
    r.compressed = true;
    if (!container) {
        r.broken = "compression failed";
        return r;
    }
    out = km::image_buffer{};
    km::fault why;
    auto back = km::unwrap_container(*container, why);
    r.broken = back ? check_written(*m, back->image, back->length) : "written file does not unwrap";
    return r;
}

}  // namespace kt::fuzz
