// The folder harness's body: an unpacked folder (model.json and the files it
// names, all in memory) -> pack's reader. When the folder is taken, the model
// it gives must unpack and pack again to the image it writes: pack of unpack
// is the no-op write. Shared by the fuzzing main and the corpus replay in the
// test suite.
//
// Input: model.json's text, then for each further file a line
// "\n--file NAME--\n" followed by its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "folder/folder.hpp"
#include "model/reader.hpp"
#include "writer/writer.hpp"

namespace kt::fuzz {

inline constexpr std::string_view folder_file_mark = "\n--file ";

inline std::map<std::string, std::vector<std::uint8_t>> split_folder(std::string_view in) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::string name(km::model_json_name);
    for (;;) {
        const std::size_t mark = in.find(folder_file_mark);
        const std::string_view body = in.substr(0, mark);
        files[name] = std::vector<std::uint8_t>(body.begin(), body.end());
        if (mark == std::string_view::npos) break;
        in.remove_prefix(mark + folder_file_mark.size());
        const std::size_t end = in.find("--\n");
        if (end == std::string_view::npos) break;
        name = std::string(in.substr(0, end));
        in.remove_prefix(end + 3);
    }
    return files;
}

struct folder_check {
    const char* broken = nullptr;  // the invariant that failed
    bool taken = false;            // the folder was read into a model
};

// The image of a record, or empty when it is too large.
inline std::vector<std::uint8_t> image_of(km::model& m) {
    km::image_buffer img;
    if (!km::serialize_model(m, img)) return {};
    img.data.resize(img.length);
    return std::move(img.data);
}

inline std::unique_ptr<km::model> read_back(const std::vector<std::uint8_t>& image) {
    auto m = std::make_unique<km::model>();
    km::node_diagnostics found;
    auto store = std::make_shared<km::byte_store>(image.begin(), image.end());
    if (!km::read_model(*m, store, static_cast<std::uint32_t>(image.size()), found)) return nullptr;
    return m;
}

inline folder_check folder_one(const std::uint8_t* data, std::size_t size) {
    folder_check r;
    const auto files = split_folder(std::string_view(reinterpret_cast<const char*>(data), size));
    km::folder_access access{"", &files};
    auto m = std::make_unique<km::model>();
    if (km::read_folder(access, *m)) return r;
    r.taken = true;
    const std::vector<std::uint8_t> written = image_of(*m);
    if (written.empty()) return r;  // too large: refused as such
    auto back = read_back(written);
    if (!back) return {"written image does not read back", true};
    std::map<std::string, std::vector<std::uint8_t>> again;
    for (km::unpacked_file& f : km::unpack_contents(*back, "fuzz.Z").files) again[f.name] = std::move(f.bytes);
    km::folder_access access2{"", &again};
    auto repacked = std::make_unique<km::model>();
    if (km::read_folder(access2, *repacked)) return {"an unpacked folder is refused", true};
    auto fresh = read_back(written);
    if (image_of(*repacked) != image_of(*fresh)) return {"pack of unpack differs from the no-op write", true};
    return r;
}

}  // namespace kt::fuzz
