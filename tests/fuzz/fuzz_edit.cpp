// A request text and a model -> the whole edit flow up to the compressed
// file in memory; when the edit succeeds, that file must read back cleanly.
//
// Input: the request text, then the separator line "\n--model--\n", then the
// model: a model file when it starts with the container magic, otherwise a
// model image that is wrapped first (so mutations reach the image directly).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.hpp"
#include "container/container.hpp"
#include "model/reader.hpp"
#include "writer/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "edit invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view sep = "\n--model--\n";
    std::size_t at = input.find(sep);
    if (at == std::string_view::npos || at > 65535) return 0;
    std::string request(input.substr(0, at));  // zero-terminated, like the request buffer
    std::vector<std::uint8_t> file(data + at + sep.size(), data + size);
    if (file.size() < 2 || file[0] != 0x11 || file[1] != 0x73) {
        auto wrapped = km::tarn_compress(file);
        if (!wrapped) return 0;
        file = std::move(*wrapped);
    }

    km::text_sink err;
    auto image = km::unwrap_container(std::move(file), err);
    if (!image) return 0;
    auto m = std::make_unique<km::model>();
    if (!km::read_model(*m, image->image, image->length, err)) return 0;
    image.reset();

    km::edit_outcome done = km::edit_model(*m, request.c_str());
    if (!done.ok) return 0;

    km::image_layout layout{};
    if (m->root >= 0) km::collect_nodes_dfs(*m, m->root, layout.dfs_order, layout.dfs_count);

    km::text_sink back_err;
    auto back_image = km::unwrap_container(std::move(done.container), back_err);
    if (!back_image) fail("written file does not unwrap");
    auto back = std::make_unique<km::model>();
    if (!km::read_model(*back, back_image->image, back_image->length, back_err)) fail("written image too small");
    if (!back_err.buf.empty()) fail("written file reads back with node errors");
    if (back->num_nodes != layout.dfs_count) fail("node count differs from the nodes written");
    if (back->numparts != m->numparts) fail("parts count differs");
    if (back->numtexconfigs != m->numtexconfigs) fail("texconfig count differs");
    return 0;
}
