// Container bytes -> unwrap -> read the model -> both reports into a sink,
// then every texture as a picture and the overview page. A texture that can
// be shown must come back from its PNG as the same texel bytes.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <memory>
#include <vector>

#include "container/container.hpp"
#include "model/reader.hpp"
#include "report/report.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "texture invariant broken: %s\n", what);
    std::abort();
}

// Works as a round trip per texture: decode to a picture, write a PNG, read it back, encode to the
// texture's own format, then compare with the stored bytes. Any mismatch aborts through fail, so
// returning means all checks held.
void check_textures(const km::model& m) {
    std::vector<km::texture_entry> list = km::list_textures(m);
    for (const km::texture_entry& e : list) {
        // Entries not marked shown skip the round trip but stay in the list handed to the overview
        // page.
        if (!e.shown) continue;
        const km::texconfig& t = m.texconfigs[static_cast<std::size_t>(e.index)];
        auto png = km::png_encode(km::decode_texture(t));
        if (!png) fail("showable texture gives no PNG");
        auto rgba = km::png_decode_rgba(*png, {t.width, t.height});
        if (!rgba) fail("written PNG does not read back");
        const auto layout = km::texel_layout_of(t.format_num, t.depth);
        auto texels = km::encode_texels(*layout, t.width, t.height, *rgba, t.texdata.bytes(), t.texdata.length);
        // The four-iterator form compares lengths too, so a result that is too short or too long
        // fails just like a changed byte.
        if (!std::equal(texels.begin(), texels.end(), t.texdata.bytes().begin(), t.texdata.bytes().end()))
            fail("texels change through their PNG");
    }
    std::string page = km::overview_page(m, "fuzz.Z", list);
    if (page.find("</html>") == std::string::npos) fail("page cut short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    km::text_sink err;
    auto image = km::unwrap_container(std::vector<std::uint8_t>(data, data + size), err);
    if (!image) return 0;
    auto m = std::make_unique<km::model>();
    // Rejected input is a normal outcome, so it returns 0 and is not reported as a finding.
    if (!km::read_model(*m, image->image, image->length, err)) return 0;
    // Drops this function's hold on the image before the reports run, so image bytes the model
    // still uses must be kept alive by the model itself.
    image.reset();
    km::text_sink out;
    km::json_emit_model(out, *m, "fuzz.Z");
    km::json_emit_validation(out, *m, "fuzz.Z");
    check_textures(*m);
    km::free_model(*m);
    return 0;
}
