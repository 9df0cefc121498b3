// The field lists every reader and writer walks: within each record the
// described fields and blocks cover its bytes once each, so a wrong offset or
// storage in a list shows here instead of as a quietly shifted value.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "model/fields.hpp"

namespace {

std::uint32_t stored_size(km::storage s) {
    switch (s) {
        case km::storage::u8: return 1;
        case km::storage::u8x3: return 3;
        case km::storage::u16:
        case km::storage::s16:
        case km::storage::type_number:
        case km::storage::part_number: return 2;
        default: return 4;
    }
}

// Which of a record's `size` bytes the visited entries cover; `ok` false on
// an entry that passes the end or lands on a byte already covered.
struct coverage {
    std::vector<int> times;
    std::string fault;

    explicit coverage(std::uint32_t size) : times(size, 0) {}

    void add(const char* key, std::uint32_t offset, std::uint32_t size) {
        for (std::uint32_t b = offset; b < offset + size; ++b) {
            if (b >= times.size()) {
                fault += std::string(key) + " passes the record end; ";
                return;
            }
            if (times[b]++) fault += std::string(key) + " overlaps byte " + std::to_string(b) + "; ";
        }
    }
    int uncovered() const {
        int n = 0;
        for (int t : times) n += t == 0;
        return n;
    }
};

TEST(FieldLists, EachNodeTypesDataIsCoveredOnce) {
    const unsigned types[] = {km::type_chrinfo, km::type_distance, km::type_bbox,
                              km::type_toggle, km::type_headspot, km::type_dl};
    for (unsigned type : types) {
        SCOPED_TRACE(km::node_type_name(type));
        km::model_node n = km::blank_node(0);
        n.type = static_cast<std::uint16_t>(type);
        coverage c(km::rodata_size(type));
        const bool described = km::visit_type_data(
            n, [&](const km::field_info& f, const auto&) { c.add(f.key, f.offset, stored_size(f.store)); }, km::no_call{},
            [&](const km::block_info& b, const auto&) { c.add(b.key, b.offset, 4); });
        EXPECT_TRUE(described);
        EXPECT_EQ(c.fault, "");
        EXPECT_EQ(c.uncovered(), 0);
    }
    for (unsigned type : {0u, unsigned{km::type_position}, 3u, 200u}) {
        km::model_node n = km::blank_node(0);
        n.type = static_cast<std::uint16_t>(type);
        EXPECT_FALSE(km::visit_type_data(n, km::no_call{})) << type;
        EXPECT_FALSE(km::has_described_data(type)) << type;
    }
}

TEST(FieldLists, TexconfigRecordIsCoveredOnce) {
    km::texconfig t;
    coverage c(km::texconfig_record_size);
    km::visit_texconfig(t, [&](const km::field_info& f, const auto&) { c.add(f.key, f.offset, stored_size(f.store)); });
    EXPECT_EQ(c.fault, "");
    EXPECT_EQ(c.uncovered(), 0);
}

// The header and the node record also hold table places and counts the
// layout decides; the described fields must stay clear of those.
TEST(FieldLists, HeaderAndNodeRecordFieldsMissTheLayoutsBytes) {
    {
        const auto m = std::make_unique<km::model>();
        coverage c(km::modeldef_size);
        c.add("root", km::modeldef_field::root, 4);
        c.add("parts", km::modeldef_field::parts, 4);
        c.add("numparts", km::modeldef_field::numparts, 2);
        c.add("numtexconfigs", km::modeldef_field::numtexconfigs, 2);
        c.add("texconfigs", km::modeldef_field::texconfigs, 4);
        km::visit_modeldef(*m, [&](const km::field_info& f, const auto&) { c.add(f.key, f.offset, stored_size(f.store)); });
        EXPECT_EQ(c.fault, "");
        EXPECT_EQ(c.uncovered(), 0);
    }
    {
        km::model_node n = km::blank_node(0);
        coverage c(km::node_record_size);
        c.add("rodata", km::node_field::rodata, 4);
        c.add("reserved", 2, 2);
        km::visit_node_record(n, [&](const km::field_info& f, const auto&) { c.add(f.key, f.offset, stored_size(f.store)); });
        EXPECT_EQ(c.fault, "");
        EXPECT_EQ(c.uncovered(), 0);
    }
}

// A blank node is the same wherever it is made: made over memory full of
// leftovers, every field the lists name holds 0 (-1 for a node address), and
// so do the members they do not name.
TEST(FieldLists, BlankNodeSetsEveryFieldOverDirtyMemory) {
    for (unsigned char dirt : {0x00, 0xa5, 0xff}) {
        SCOPED_TRACE(static_cast<int>(dirt));
        alignas(km::model_node) unsigned char room[sizeof(km::model_node)];
        std::memset(room, dirt, sizeof room);
        km::model_node* n = ::new (room) km::model_node(km::blank_node(7));
        std::vector<std::string> wrong;
        const auto expect_blank = [&](const km::field_info& f, const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            if (v != static_cast<T>(km::is_node_ref(f.store) ? -1 : 0)) wrong.push_back(f.key);
        };
        km::visit_node_record(*n, expect_blank);
        km::visit_every_type_data(
            *n, expect_blank, km::no_call{},
            [&](const km::block_info& b, const km::byte_block& v) {
                if (v.present || v.length != 0 || v.data() != nullptr) wrong.push_back(b.key);
            });
        EXPECT_EQ(wrong, std::vector<std::string>{});
        EXPECT_EQ(n->id, 7);
        EXPECT_EQ(n->source_offset, 0u);
        EXPECT_FALSE(n->has_vertex_origin);
        EXPECT_EQ(n->vertex_origin, 0u);
        EXPECT_FALSE(n->past_end);
        EXPECT_FALSE(n->raw_rodata.present);
        EXPECT_EQ(n->raw_rodata.length, 0u);
        n->~model_node();
    }
}

}  // namespace
