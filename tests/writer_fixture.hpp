// The writer tests' shared fixture: the two-node record of the worked
// examples, and reads of the image buffer that flag a read past its length.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "record_builder.hpp"
#include "writer/writer.hpp"

namespace kt {

// The bound is b.length, the end of the image. In the 278-byte example image 274 is the last
// offset that passes, since 274 + 4 = 278.
inline std::uint32_t u32_at(const km::image_buffer& b, std::uint32_t off) {
    EXPECT_LE(off + 4, b.length) << "read past the image at " << off;
    return km::be_u32(b.data, off);
}
inline std::uint16_t u16_at(const km::image_buffer& b, std::uint32_t off) {
    EXPECT_LE(off + 2, b.length) << "read past the image at " << off;
    return km::be_u16(b.data, off);
}
// The range may end exactly at b.length, so off = 208 and n = 70 is still in bounds for the
// 278-byte example image.
inline bytes slice(const km::image_buffer& b, std::uint32_t off, std::uint32_t n) {
    EXPECT_LE(off + n, b.length);
    return bytes(b.data.begin() + off, b.data.begin() + off + n);
}
inline bytes image_bytes(const km::image_buffer& b) { return bytes(b.data.begin(), b.data.begin() + b.length); }

// --- the two-node model used by the worked examples ---------------------------------------------

inline const bytes example_vertices = pattern(32, 0x11);
inline const bytes example_colours = pattern(8, 0x40);
inline const bytes example_texdata = pattern(64, 0x90);
// Offset of the vertex block in the addresses that the lists use before relocation. The vertex
// command below names 0x05001000, which is 0 bytes into the block.
inline constexpr std::uint32_t example_vertex_origin = 0x1000;

// Block sizes agree with the counts: 2 vertices in 32 bytes, 2 colours in 8. The opaque list has
// three 8-byte commands and the translucent one two, so they take 24 and 16 bytes. Tests rely on
// these sizes for their literal offsets; changing one moves the blocks behind it.
inline std::unique_ptr<km::model> example_model() {
    auto m = new_model();
    m->skel = 13;
    m->scale = 1.5f;
    m->nummatrices = 3;
    m->rwdatalen = 2;
    int dl = add_node(*m, km::type_dl);
    int hs = add_node(*m, km::type_headspot);
    attach(*m, dl, hs);
    km::model_node& d = node(*m, dl);
    d.rwdataindex = 1;
    d.numvertices = 2;
    d.mcount = 5;
    d.numcolours = 2;
    d.vertices = block(example_vertices);
    d.has_vertex_origin = true;
    d.vertex_origin = example_vertex_origin;
    d.colours = block(example_colours);
    d.opagdl = block(commands({kt::settimg(0x05F00000), kt::vertex(0x05000000 + example_vertex_origin), kt::end_dl()}));
    d.xlugdl = block(commands({kt::settimg(0x05F00000), kt::end_dl()}));
    node(*m, hs).rwdataindex = 7;
    add_texconfig(*m, 0x05000400, true, &example_texdata);
    km::texconfig& t = m->texconfigs[0];
    t.width = 8;
    t.height = 4;
    t.texconfig_byte6 = 0xB6;
    t.format_num = 0;
    t.depth = 16;
    t.texconfig_tail = {0xA1, 0xA2, 0xA3};
    add_part(*m, hs, 2);
    return m;
}


}  // namespace kt
