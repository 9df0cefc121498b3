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

#include "api/handle.hpp"
#include "container/container.hpp"
#include "kestrelmod/kestrelmod.hpp"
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

    kestrelmod::load_result in = kestrelmod::load_bytes(file);
    if (in.error) return 0;
    if (!kestrelmod::apply_edit(*in.model, request).ok) return 0;
    kestrelmod::save_result saved = kestrelmod::save_bytes(*in.model);
    if (saved.error) return 0;
    const km::model& m = km::record_of(*in.model);

    km::image_layout layout{};
    if (m.root >= 0) km::collect_nodes_dfs(m, m.root, layout.dfs_order, layout.dfs_count);

    kestrelmod::load_result back = kestrelmod::load_bytes(saved.bytes);
    if (back.error) fail("written file does not load");
    if (!back.diagnostics.empty()) fail("written file reads back with node errors");
    const km::model& b = km::record_of(*back.model);
    if (b.num_nodes != layout.dfs_count) fail("node count differs from the nodes written");
    if (b.numparts != m.numparts) fail("parts count differs");
    if (b.numtexconfigs != m.numtexconfigs) fail("texconfig count differs");
    return 0;
}
