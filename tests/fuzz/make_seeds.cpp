// Writes the fuzzing seed corpus: a few models made with the test image
// builder, the bundled example, edit requests paired with them, and pictures
// for the textures of the PNG harness's model, and raw deflate streams for
// the inflate harness.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder.hpp"
#include "folder/folder.hpp"
#include "png_fixture.hpp"
#include "png_model.hpp"
#include "read_helpers.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace {

// Replaces whatever is at `path`. The directory has to exist already, because ofstream creates
// none; main makes all of them before the first call.
void write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies by length, so zero bytes inside a model or stream survive and the result can be joined to
// other strings with +.
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A well-formed model: root holds head; head holds dl, spot and tog; tog holds eyes, which is also
// the toggle's target. Blocks are added before the structures that point at them, since each add
// returns the offset that later calls need.
kt::image_builder tree_model() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo);
    std::uint32_t head = b.node(km::type_position);
    std::uint32_t dl = b.node(km::type_dl);
    std::uint32_t spot = b.node(km::type_headspot);
    std::uint32_t tog = b.node(km::type_toggle);
    std::uint32_t eyes = b.node(km::type_dl);
    b.add_child(root, head);
    b.add_child(head, dl);
    b.add_child(head, spot);
    b.add_child(head, tog);
    b.add_child(tog, eyes);
    b.set_rodata(root, b.chrinfo(1, 2, 3, 0));
    b.set_rodata(head, b.filled(24, 3));
    b.set_rodata(spot, b.headspot(1));
    b.set_rodata(tog, b.toggle(eyes, 2));
    // 128 bytes are exactly the 8 x 8 texture at 16 bits per texel described in the first
    // texconfig below (8 * 8 * 16 / 8).
    std::uint32_t tex = b.filled(128, 9);
    std::uint32_t verts = b.filled(4 * 16, 1);
    std::uint32_t cols = b.filled(2 * 4, 2);
    // Loads vertices twice, from the start of the array and from byte 32, which is the third of
    // its four 16-byte vertices.
    std::uint32_t opa = b.display_list({kt::settimg(0x05F00000), kt::texture_id(0x12345, true), kt::vertex(kt::addr(verts)),
                                        kt::vertex(kt::addr(verts + 32)), kt::end_dl()});
    std::uint32_t xlu = b.display_list({kt::texture_id(0x7), kt::end_dl()});
    kt::dl_fields f;
    f.opagdl = opa;
    f.xlugdl = xlu;
    f.vertices = verts;
    f.numvertices = 4;
    f.colours = cols;
    f.numcolours = 2;
    f.rwdataindex = 3;
    b.set_rodata(dl, b.dl(f));
    // This node gets an opaque list only; its other fields keep their defaults, unlike those of
    // the node above.
    kt::dl_fields g;
    g.opagdl = b.display_list({kt::settimg(0x05F00001), kt::end_dl()});
    b.set_rodata(eyes, b.dl(g));
    b.texconfigs({{kt::addr(tex), 8, 8, 0, 0, 16, {}}, {0x01000040, 16, 16, 0, 2, 4, {}}});
    b.parts({{eyes, 2}, {spot, 4}});
    b.root(root).skel(13).scale(0.1f).rwdatalen(4).nummatrices(2);
    return b;
}

// A model whose links never end: a and c are siblings under r, c's next link leads back to a, and
// a's child link leads back to r. A walk that merely follows child and next links would circle
// forever.
kt::image_builder looped_model() {
    kt::image_builder b;
    std::uint32_t r = b.node(km::type_position), a = b.node(km::type_distance), c = b.node(km::type_bbox);
    b.add_child(r, a);
    b.add_child(r, c);
    b.link(c, kt::next_link, a);
    b.link(a, kt::child_link, r);
    // The distance node's target is its own sibling c, so the target adds one more path into the
    // loop.
    b.set_rodata(a, b.distance(1, 2, c, 1));
    b.set_rodata(c, b.bbox(1, {1, 2, 3, 4, 5, 6}));
    b.root(r);
    return b;
}

// A raw deflate stream of `data`; a sync flush halfway leaves an empty stored
// block inside the stream.
std::string deflated(const std::vector<std::uint8_t>& data, int level, int strategy, bool flush_halfway) {
    // compressBound reckons with a single plain pass. The 64 extra bytes leave space for what the
    // flush halfway adds, so one deflate call per part is enough.
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(data.size())) + 64);
    // Zeroed because deflateInit2 reads the allocator fields; null there selects zlib's own
    // allocator.
    z_stream zs{};
    // The negative window size asks for a raw stream, with a 32 KiB window and neither zlib header
    // nor checksum.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Data of zero or one byte gives a half of 0, and the flush is then skipped.
    const std::size_t half = flush_halfway ? data.size() / 2 : 0;
    // zlib declares the input pointer without const unless told otherwise, but deflate only reads
    // through it.
    zs.next_in = const_cast<Bytef*>(data.data());
    if (half > 0) {
        zs.avail_in = static_cast<uInt>(half);
        deflate(&zs, Z_SYNC_FLUSH);
    }
    // Only the count is set again: the first call has moved next_in past the bytes it consumed, so
    // the second carries on from there.
    zs.avail_in = static_cast<uInt>(data.size() - half);
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return str(out);
}

// The inflate harness's input: the output room, where to cut for the
// two-call decode, then the stream.
std::string room_then(std::size_t room, std::uint8_t cut, const std::string& stream) {
    // The room takes two bytes, high byte first, so it must not pass 65535: a room of 1000 becomes
    // 0x03 0xE8. The braces build the string from single characters, which keeps zero bytes.
    return std::string{static_cast<char>(room >> 8), static_cast<char>(room & 0xFF), static_cast<char>(cut)} + stream;
}

// Gives the decompressed image inside a container file, or an empty vector when it cannot be
// unwrapped; the reason in `why` is dropped.
std::vector<std::uint8_t> example_image(const std::string& file) {
    km::fault why;
    auto image = km::unwrap_container(std::vector<std::uint8_t>(file.begin(), file.end()), why);
    return image ? std::vector<std::uint8_t>(image->image->begin(), image->image->end()) : std::vector<std::uint8_t>{};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds <example.Z> <corpus dir>\n");
        return 1;
    }
    const std::string dir = argv[2];
    // Creates missing parents too and accepts directories that exist, so a second run overwrites
    // the seeds in place.
    std::filesystem::create_directories(dir + "/read");
    std::filesystem::create_directories(dir + "/edit");
    std::filesystem::create_directories(dir + "/png");
    std::filesystem::create_directories(dir + "/folder");
    std::filesystem::create_directories(dir + "/inflate");
    std::ifstream in(argv[1], std::ios::binary);
    std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto tree = tree_model();
    auto looped = looped_model();

    write(dir + "/read/example.Z", example);
    write(dir + "/read/tree.Z", str(tree.container()));
    write(dir + "/read/looped.Z", str(looped.container()));
    // A builder without any nodes, so the image is no more than what the builder starts with.
    write(dir + "/read/header_only.Z", str(kt::image_builder().container()));

    // Streams for the inflate harness: each block kind and strategy, one cut
    // short, one with bytes after it, one with an empty block inside, one
    // whose image outgrows the room and one that fills it exactly, and a few
    // with bits flipped.
    {
        const std::vector<std::uint8_t>& img = tree.img;
        const std::size_t n = img.size();
        // The ordinary stream that the cut, tailed, room and bit-flip seeds below all start from,
        // so each differs from a good input in one respect.
        const std::string whole = deflated(img, 6, Z_DEFAULT_STRATEGY, false);
        // Level 0 compresses nothing and yields stored blocks. The room of n + 64 leaves 64 bytes
        // unused once the image is out.
        write(dir + "/inflate/stored", room_then(n + 64, 100, deflated(img, 0, Z_DEFAULT_STRATEGY, false)));
        // Z_FIXED keeps deflate from using dynamic codes, whatever the data.
        write(dir + "/inflate/fixed", room_then(n + 64, 128, deflated(img, 9, Z_FIXED, false)));
        write(dir + "/inflate/dynamic", room_then(n + 64, 60, deflated(img, 9, Z_DEFAULT_STRATEGY, false)));
        // Z_HUFFMAN_ONLY emits literals without any matches, and Z_RLE on the next line allows
        // only matches at distance one.
        write(dir + "/inflate/huffman_only", room_then(n + 64, 200, deflated(img, 6, Z_HUFFMAN_ONLY, false)));
        write(dir + "/inflate/runs", room_then(n + 64, 30, deflated(img, 6, Z_RLE, false)));
        write(dir + "/inflate/fastest", room_then(n + 64, 90, deflated(img, 1, Z_DEFAULT_STRATEGY, false)));
        // Two thirds of the stream: 300 bytes would leave 200, so the input runs out before the
        // final block ends.
        write(dir + "/inflate/cut_short", room_then(n + 64, 128, whole.substr(0, whole.size() * 2 / 3)));
        write(dir + "/inflate/tail", room_then(n + 64, 250, whole + "tail after the stream"));
        write(dir + "/inflate/empty_block_inside", room_then(n + 64, 128, deflated(img, 6, Z_DEFAULT_STRATEGY, true)));
        write(dir + "/inflate/outgrows_room", room_then(n / 2, 128, whole));
        write(dir + "/inflate/fills_room", room_then(n, 128, whole));
        // Longer: copies of the image, each a little changed, so that the
        // blocks carry dynamic codes with lengths and distances.
        std::vector<std::uint8_t> copies;
        for (std::size_t i = 0; i < 40; ++i) {
            copies.insert(copies.end(), img.begin(), img.end());
            // Counts back from the end by less than n, so the byte is in the copy just added. The
            // mask runs from 1 to 40 and is never 0, so each copy really changes: the first in its
            // last byte by 1, the second 37 bytes earlier by 2.
            copies[copies.size() - 1 - (i * 37) % n] ^= static_cast<std::uint8_t>(i + 1);
        }
        write(dir + "/inflate/copies_best", room_then(copies.size(), 140, deflated(copies, 9, Z_DEFAULT_STRATEGY, false)));
        write(dir + "/inflate/copies_fastest", room_then(copies.size() + 9, 70, deflated(copies, 1, Z_DEFAULT_STRATEGY, false)));
        for (const std::size_t flip : {std::size_t{0}, std::size_t{2}, std::size_t{5}, whole.size() / 2}) {
            std::string damaged = whole;
            // 0x24 flips bits 2 and 5. In byte 0, bit 2 is the high bit of the first block's type,
            // so a dynamic block (2) turns into a stored one (0), and a fixed one (1) into the
            // invalid type 3.
            damaged[flip] = static_cast<char>(damaged[flip] ^ 0x24);
            write(dir + "/inflate/flipped_" + std::to_string(flip), room_then(n + 64, 128, damaged));
        }
    }

    // Divides the edit harness's input into request and model, and must match the text used by the
    // replay test's own edit input.
    const std::string sep = "\n--model--\n";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"toggle", "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"HAT\", \"child_node_id\": 2}]}"},
        {"rebind", "{\"ops\": [{\"op\": \"rebind_texture\", \"node_id\": 2, \"texconfig_index\": 0}]}"},
        {"ptr", "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 1, \"ptr_raw\": 33554560}]}"},
        {"all", "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"SUNGLASSES\", \"child_node_id\": 1},"
                " {\"op\": \"rebind_texture\", \"node_id\": 2, \"texconfig_index\": 1},"
                " {\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 0, \"texture_id\": 0x02000100}]}"},
    };
    for (const auto& [name, req] : requests) {
        // The first two models go in as bare images and the example as the compressed file it is,
        // so both forms follow the separator.
        write(dir + "/edit/" + name + "_tree", req + sep + str(tree.img));
        write(dir + "/edit/" + name + "_looped", req + sep + str(looped.img));
        write(dir + "/edit/" + name + "_example", req + sep + example);
    }

    // Pictures: each texture's own, written back as the textures command
    // writes it, and a few other colour types and depths of the right size.
    auto fixed = kt::read_image(kt::png_target_image());
    for (std::size_t k = 0; k < kt::png_targets.size(); ++k) {
        // Texconfig k belongs to png_targets[k], as the model adds them in that order. The index
        // goes in front as one byte, and a texture that cannot be encoded gets no seed.
        auto png = km::png_encode(km::decode_texture(fixed.m->texconfigs[k]));
        if (png) write(dir + "/png/texture_" + std::to_string(k), std::string(1, static_cast<char>(k)) + str(*png));
    }
    kt::png_plan palette;  // texture 0 is 4 x 3
    palette.width = 4;
    palette.height = 3;
    palette.colour_type = PNG_COLOR_TYPE_PALETTE;
    palette.bit_depth = 2;
    palette.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    palette.trns_alpha = {0, 128};
    // Four 2-bit pixels fill one byte per row. 0x1B is 00 01 10 11, entries 0 to 3 in order; 0xE4
    // is the same reversed; 0x55 is entry 1 four times, which the alpha table makes half
    // transparent.
    palette.rows = {0x1B, 0xE4, 0x55};
    write(dir + "/png/palette_2bit", std::string(1, '\0') + str(kt::write_png(palette)));
    kt::png_plan deep;  // texture 2 is 3 x 2
    deep.width = 3;
    deep.height = 2;
    deep.colour_type = PNG_COLOR_TYPE_RGB;
    deep.bit_depth = 16;
    deep.interlaced = true;
    // 3 x 2 pixels of three 16-bit channels take 36 bytes. The cast wraps the values: i = 9 gives
    // 261, stored as 5.
    for (int i = 0; i < 36; ++i) deep.rows.push_back(static_cast<std::uint8_t>(i * 29));
    write(dir + "/png/rgb16_interlaced", std::string(1, '\2') + str(kt::write_png(deep)));

    // Folders: each model unpacked, in the folder harness's one-input form.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> folder_models = {
        {"tree", tree.img}, {"looped", looped.img}, {"textures", kt::png_target_image()},
        {"example", example_image(example)}};
    for (const auto& [name, image] : folder_models) {
        auto read = kt::read_image(image);
        std::string joined;
        for (const km::unpacked_file& f : km::unpack_contents(*read.m, name).files) {
            if (f.name == "index.html") continue;  // pack never reads the page
            // A model.json that opens the input gets no marker line, so the input then starts
            // directly with the JSON; every other file is introduced by its name.
            if (!joined.empty() || f.name != "model.json") joined += "\n--file " + f.name + "--\n";
            joined += str(f.bytes);
        }
        write(dir + "/folder/" + name, joined);
    }
    return 0;
}
