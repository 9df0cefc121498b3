// Edit operations on records built directly: what each op changes, the
// message of every refusal, and which refusals leave the record untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "edit/edit.hpp"
#include "base/bytes.hpp"
#include "record_builder.hpp"

namespace {

using km::model;

// A record whose node i hangs under parents[i], children linked in index
// order. Node 0 is the root; any other node with parent -1 is an orphan.
std::unique_ptr<model> tree_model(const std::vector<int>& parents) {
    auto m = kt::new_model();
    for (int p : parents) {
        const int n = kt::add_node(*m, km::type_position);
        // Every parent used in this file has a lower index than its child, so it has been added by
        // the time the child is attached.
        if (p >= 0) kt::attach(*m, p, n);
    }
    return m;
}

// n nodes, all children of the root.
std::unique_ptr<model> flat_model(int n) {
    std::vector<int> parents(static_cast<std::size_t>(n), 0);
    // Without the test, n = 0 would index an empty vector.
    if (n > 0) parents[0] = -1;
    return tree_model(parents);
}

using kt::add_part;

// One eight-byte G_SETTIMG command with its address big-endian in bytes 4 to 7: 0x05000010 ends
// the command with 05 00 00 10.
std::vector<std::uint8_t> settimg(std::uint32_t word) {
    return {0xFD, 0x10, 0x00, 0x00, static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}
// A filler command of the same eight-byte size, so the commands after it stay aligned; its operand
// bytes are arbitrary.
std::vector<std::uint8_t> other_cmd(std::uint8_t op) { return {op, 1, 2, 3, 4, 5, 6, 7}; }
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns an existing node into a display list node by setting its type and opaque list; its tree
// links and translucent list are not touched.
void make_dl(model& m, int node, const std::vector<std::uint8_t>& list) {
    km::model_node& n = m.nodes[static_cast<std::size_t>(node)];
    n.type = km::type_dl;
    n.opagdl = km::make_block(list);
}

// Fills the slots from 0 and sets the count, rather than adding to what is there. The addresses
// differ per slot and lie outside segment 5: slot 1 gets 0x01000001, which a later test uses to
// show that a neighbour was left alone.
void add_texconfigs(model& m, int count) {
    for (int i = 0; i < count; ++i) {
        km::texconfig& t = m.texconfigs[static_cast<std::size_t>(i)];
        t.index = i;
        t.ptr_raw = 0x01000000u + static_cast<std::uint32_t>(i);
    }
    m.numtexconfigs = count;
}

// Everything an edit may touch, flattened so two states compare in one check.
std::vector<long long> snapshot(const model& m) {
    // Only what is pushed here is compared. A texconfig contributes its address, embedded flag and
    // data length, but not its data bytes or dimensions, so an op that changes another field needs
    // that field added before the "unchanged" checks can notice it.
    std::vector<long long> s = {m.num_nodes, m.root, m.numparts, m.numtexconfigs, m.rwdatalen};
    for (int i = 0; i < m.num_nodes; ++i) {
        const km::model_node& n = m.nodes[static_cast<std::size_t>(i)];
        s.insert(s.end(), {n.id, n.type, n.parent, n.next, n.prev, n.child, n.target_node_id, n.rwdataindex,
                           static_cast<long long>(n.source_offset), n.opagdl.present, n.opagdl.length});
        // The opaque list's present flag and length come just before its bytes, so an absent list
        // and an empty one give different snapshots.
        for (auto b : n.opagdl.bytes()) s.push_back(b);
        for (auto b : n.xlugdl.bytes()) s.push_back(b);
    }
    for (int i = 0; i < m.numparts; ++i) s.insert(s.end(), {m.parts[static_cast<std::size_t>(i)].node_id, m.parts[static_cast<std::size_t>(i)].part_num});
    for (int i = 0; i < m.numtexconfigs; ++i) {
        const km::texconfig& t = m.texconfigs[static_cast<std::size_t>(i)];
        s.insert(s.end(), {static_cast<long long>(t.ptr_raw), t.embedded, t.texdata.length});
    }
    return s;
}

std::string op_json(const std::string& op, const std::string& fields) {
    // With no fields the comma is left out as well, which keeps the object well formed for the
    // cases that test a missing field.
    return "{\"op\":\"" + op + "\"" + (fields.empty() ? "" : "," + fields) + "}";
}
std::string toggle(const std::string& part, int child) {
    return op_json("add_toggle", "\"part_name\":\"" + part + "\",\"child_node_id\":" + std::to_string(child));
}
std::string rebind(int node, int tex) {
    return op_json("rebind_texture", "\"node_id\":" + std::to_string(node) + ",\"texconfig_index\":" + std::to_string(tex));
}
// The address is passed as text so that a case chooses how it is written, such as "0x05001000" or
// "0".
std::string set_ptr(int tex, const std::string& ptr) {
    return op_json("set_texconfig_ptr", "\"texconfig_index\":" + std::to_string(tex) + ",\"ptr_raw\":" + ptr);
}
std::string request(std::initializer_list<std::string> ops) {
    std::string s = "{\"ops\":[";
    bool first = true;
    for (const auto& o : ops) {
        s += (first ? "" : ",") + o;
        first = false;
    }
    return s + "]}";
}

// Runs a request that must succeed.
void apply_ok(model& m, const std::string& req) {
    // An empty optional means success. The ASSERT below leaves only this helper, so after a
    // failure the calling test still runs on to its own checks.
    const std::optional<km::fault> why = km::apply_edits(m, req.c_str());
    ASSERT_FALSE(why) << why->message;
}

// Runs a request that must be refused: its message. Every refusal of a
// request is refused_edit and names no one entry.
std::string apply_fail(model& m, const std::string& req) {
    const std::optional<km::fault> why = km::apply_edits(m, req.c_str());
    // ASSERT macros need a void function, so an unexpected success is recorded with ADD_FAILURE
    // and answered with an empty string, which then also fails the caller's message comparison.
    if (!why) {
        ADD_FAILURE() << "applied: " << req;
        return {};
    }
    EXPECT_EQ(why->code, kestrelmod::error_code::refused_edit);
    EXPECT_EQ(why->value, 0);
    return why->message;
}

// ---------------------------------------------------------------------------
// Refusals that must leave the record exactly as it was: the reader's and the
// validation pass's messages (never prefixed), and each op's own refusals.

struct refusal_case {
    // Becomes part of the test's name, so it must be unique and made only of letters, digits and
    // underscores.
    std::string name;
    // A builder rather than a record: the table is made when the tests are registered, while each
    // record is built only when its own case runs.
    std::function<std::unique_ptr<model>()> make;
    std::string req;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// refusal_case. It makes the parameter print as its name.
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// The common starting record: root 0 with children 1 to 9, four texconfigs, and node 5 with a
// two-command list. Its G_SETTIMG is the second command, so the address that a rebind rewrites is
// at bytes 12 to 15.
std::unique_ptr<model> ten_nodes() {
    auto m = flat_model(10);
    m->rwdatalen = 4;
    add_texconfigs(*m, 4);
    make_dl(*m, 5, cat({other_cmd(0xE7), settimg(0x05000010)}));
    return m;
}

template <class F>
std::function<std::unique_ptr<model>()> ten_nodes_with(F change) {
    // The change is captured by value because the returned function runs long after this call has
    // ended.
    return [change] {
        auto m = ten_nodes();
        change(*m);
        return m;
    };
}

// Many rows break more than one rule on purpose, so that the message also proves the order of the
// tests. toggle("hat", 300), for instance, has both an unknown part and a child out of range, and
// the part must be the one reported. Keep the second error in place when editing such a row.
std::vector<refusal_case> refusal_cases() {
    // This op would succeed on ten_nodes. Placed before a bad op, it shows through the snapshot
    // that the validation pass finishes before anything is applied.
    const std::string good = toggle("HAT", 2);
    return {
        // Reader.
        {"reader_parse", ten_nodes, "{\"op\":\"add_toggle\"}", "failed to parse edit ops JSON"},
        {"reader_no_ops", ten_nodes, "{\"ops\":[]}", "no ops found in input"},
        {"reader_too_many", ten_nodes, "{\"ops\":[" + [] {
             std::string s;
             // 65 ops, one above the limit of 64. Each is complete in itself, so the count is the
             // reason for the refusal.
             for (int i = 0; i < 65; ++i) s += "{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":1},";
             return s;
         }() + "]}",
         "too many ops (max 64)"},

        // Validation pass: the first failing op by index, a valid op before it
        // never applied.
        {"val_toggle_part", ten_nodes, request({good, op_json("add_toggle", "\"child_node_id\":3")}),
         "op 1: add_toggle requires part_name"},
        {"val_toggle_child", ten_nodes, request({op_json("add_toggle", "\"part_name\":\"HAT\"")}),
         "op 0: add_toggle requires child_node_id"},
        {"val_toggle_part_before_child", ten_nodes, request({op_json("add_toggle", "")}),
         "op 0: add_toggle requires part_name"},
        {"val_rebind_node", ten_nodes, request({good, op_json("rebind_texture", "\"texconfig_index\":1")}),
         "op 1: rebind_texture requires node_id"},
        {"val_rebind_tex", ten_nodes, request({op_json("rebind_texture", "\"node_id\":5")}),
         "op 0: rebind_texture requires texconfig_index"},
        {"val_rebind_node_before_tex", ten_nodes, request({op_json("rebind_texture", "")}),
         "op 0: rebind_texture requires node_id"},
        {"val_set_ptr_tex", ten_nodes, request({op_json("set_texconfig_ptr", "\"ptr_raw\":1")}),
         "op 0: set_texconfig_ptr requires texconfig_index"},
        {"val_set_ptr_ptr", ten_nodes, request({op_json("set_texconfig_ptr", "\"texconfig_index\":1")}),
         "op 0: set_texconfig_ptr requires ptr_raw"},
        {"val_set_ptr_top_bit", ten_nodes, request({set_ptr(1, "0x80000000")}),
         "op 0: set_texconfig_ptr requires ptr_raw"},
        {"val_set_ptr_tex_before_ptr", ten_nodes, request({op_json("set_texconfig_ptr", "")}),
         "op 0: set_texconfig_ptr requires texconfig_index"},
        {"val_case_sensitive", ten_nodes, request({op_json("Add_Toggle", "")}), "op 0: unknown op type 'Add_Toggle'"},
        {"val_missing_op", ten_nodes, request({"{\"node_id\":1}"}), "op 0: unknown op type ''"},
        {"val_later_op_unknown", ten_nodes, request({good, rebind(5, 1), op_json("drop", "")}),
         "op 2: unknown op type 'drop'"},

        // add_toggle, in the order its tests are made.
        {"toggle_unknown_part", ten_nodes, request({toggle("hat", 300)}),
         "op 0 failed: add_toggle: unknown part name 'hat'"},
        {"toggle_part_exists", ten_nodes_with([](model& m) { add_part(m, 7, 1); }), request({toggle("HAT", 300)}),
         "op 0 failed: add_toggle: part HAT already exists (node 7)"},
        {"toggle_part_exists_without_node", ten_nodes_with([](model& m) { add_part(m, -1, 2); }),
         request({toggle("EYESOPEN", 3)}), "op 0 failed: add_toggle: part EYESOPEN already exists (node -1)"},
        {"toggle_invalid_child", [] { return flat_model(256); }, request({toggle("HAT", 300)}),
         "op 0 failed: add_toggle: invalid child_node_id 300"},
        {"toggle_child_equal_count", ten_nodes, request({toggle("HAT", 10)}),
         "op 0 failed: add_toggle: invalid child_node_id 10"},
        {"toggle_too_many_nodes", [] {
             auto m = flat_model(256);
             // Part number 0 is SUNGLASSES, so HAT (1) is not yet taken and the "already exists"
             // refusal stays out of the way. Nodes, parts and rwdata are all full here, and the
             // node limit must be the one named.
             for (int i = 0; i < 32; ++i) add_part(*m, 1, 0);
             m->rwdatalen = 0xFFFF;
             return m;
         },
         request({toggle("HAT", 5)}), "op 0 failed: add_toggle: too many nodes"},
        {"toggle_too_many_parts", ten_nodes_with([](model& m) {
             // The numbers alternate between 4 and 0 and so never reach HAT's 1. The rwdata limit
             // and the missing parent below would also refuse the op, but the part limit is tested
             // first.
             for (int i = 0; i < 32; ++i) add_part(m, 1, i % 2 ? 0 : 4);
             m.rwdatalen = 0xFFFF;
             m.nodes[3].parent = -1;
         }),
         request({toggle("HAT", 3)}), "op 0 failed: add_toggle: too many parts"},
        {"toggle_too_many_rwdata", ten_nodes_with([](model& m) {
             // 0xFFFF is the length at which no entry can be added. Node 3 is made an orphan too,
             // to show that this limit is tested before the parent.
             m.rwdatalen = 0xFFFF;
             m.nodes[3].parent = -1;
         }),
         request({toggle("HAT", 3)}), "op 0 failed: add_toggle: too many rwdata entries"},
        {"toggle_orphan", ten_nodes_with([](model& m) {
             m.nodes[2].next = 4;  // the orphan is cut out of the sibling chain
             m.nodes[4].prev = 2;
             // The missing parent is refused because node 3 is not the root; a toggle over the
             // root itself is accepted, as FirstChildAndRoot shows.
             m.nodes[3].parent = -1;
             m.nodes[3].prev = m.nodes[3].next = -1;
         }),
         request({toggle("HAT", 3)}), "op 0 failed: add_toggle: node 3 has no parent"},
        {"toggle_first_child_not_parents_child", ten_nodes_with([](model& m) {
             // Node 1 still names 0 as its parent and has no previous sibling, but the parent's
             // child link now skips it. Relinking from such a state would leave the toggle
             // unreachable.
             m.nodes[0].child = 2;
             m.nodes[2].prev = -1;
         }),
         request({toggle("HAT", 1)}), "op 0 failed: add_toggle: node 1 is not in its parent's child list"},
        {"toggle_prev_does_not_point_back", ten_nodes_with([](model& m) { m.nodes[3].next = 5; }),
         request({toggle("HAT", 4)}), "op 0 failed: add_toggle: node 4 is not in its parent's child list"},

        // rebind_texture, in the order of its tests.
        {"rebind_invalid_node", ten_nodes, request({rebind(10, 300)}),
         "op 0 failed: rebind_texture: invalid node_id 10"},
        {"rebind_bbox", ten_nodes_with([](model& m) { m.nodes[3].type = km::type_bbox; }), request({rebind(3, 300)}),
         "op 0 failed: rebind_texture: node 3 is BBOX, not DL"},
        {"rebind_type_zero", ten_nodes_with([](model& m) { m.nodes[4].type = 0; }), request({rebind(4, 0)}),
         "op 0 failed: rebind_texture: node 4 is UNKNOWN, not DL"},
        {"rebind_type_26", ten_nodes_with([](model& m) { m.nodes[4].type = 26; }), request({rebind(4, 0)}),
         "op 0 failed: rebind_texture: node 4 is UNKNOWN, not DL"},
        {"rebind_no_texconfigs", ten_nodes_with([](model& m) { m.numtexconfigs = 0; }), request({rebind(5, 0)}),
         "op 0 failed: rebind_texture: invalid texconfig_index 0"},
        {"rebind_tex_equal_count", ten_nodes_with([](model& m) { m.nodes[5].opagdl.reset(); }), request({rebind(5, 4)}),
         "op 0 failed: rebind_texture: invalid texconfig_index 4"},
        {"rebind_no_list", ten_nodes_with([](model& m) { m.nodes[5].opagdl.reset(); }), request({rebind(5, 1)}),
         "op 0 failed: rebind_texture: node 5 has no opaque display list"},
        {"rebind_empty_list", ten_nodes_with([](model& m) { make_dl(m, 5, {}); }), request({rebind(5, 1)}),
         "op 0 failed: rebind_texture: node 5 has no opaque display list"},
        {"rebind_seven_byte_list", ten_nodes_with([](model& m) { make_dl(m, 5, {0xFD, 0, 0, 0, 0, 0, 0}); }),
         request({rebind(5, 1)}), "op 0 failed: rebind_texture: node 5 has no opaque display list"},
        {"rebind_no_settimg", ten_nodes_with([](model& m) {
             // A G_SETTIMG byte in a partial trailing command and inside a
             // command's address word does not count.
             make_dl(m, 5, cat({{0xE7, 0, 0, 0, 0xFD, 0xFD, 0xFD, 0xFD}, other_cmd(0xB8), {0xFD, 0, 0, 0}}));
         }),
         request({rebind(5, 1)}), "op 0 failed: rebind_texture: no G_SETTIMG found in node 5 GDL"},

        {"set_ptr_tex_equal_count", ten_nodes, request({set_ptr(4, "0x05001000")}),
         "op 0 failed: set_texconfig_ptr: invalid texconfig_index 4"},
    };
}

class EditOpsRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(EditOpsRefusal, MessageAndRecordUnchanged) {
    const refusal_case& rc = GetParam();
    auto m = rc.make();
    // Taken after the case's own change to the record, so only the effect of the request can make
    // the two snapshots differ.
    const auto before = snapshot(*m);
    EXPECT_EQ(apply_fail(*m, rc.req), rc.message);
    EXPECT_EQ(snapshot(*m), before);
}

INSTANTIATE_TEST_SUITE_P(EditOps, EditOpsRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The applying pass on its own: an op is applied by its name, and a name that
// is no operation is refused there too, changing nothing, whatever fields the
// op carries (here every field another op would accept).

struct named_op_case {
    std::string name;
    std::string op;
    // Looks at the record for the mark that the named op leaves.
    std::function<bool(const model&)> applied;  // empty: refused as unknown
};

void PrintTo(const named_op_case& c, std::ostream* os) { *os << c.name; }

class EditOpsByName : public ::testing::TestWithParam<named_op_case> {};

// Calls apply_op directly, without the reader or the validation pass. That is why the expected
// message has no "op 0" prefix, unlike the same refusal reached through apply_edits.
TEST_P(EditOpsByName, AppliesTheNamedOpOrNone) {
    const named_op_case& c = GetParam();
    auto m = ten_nodes();
    const auto before = snapshot(*m);
    km::edit_op op;
    std::snprintf(op.op.data(), op.op.size(), "%s", c.op.c_str());
    // Every field holds a value that is valid for ten_nodes: node 2 can take a toggle, node 5 has
    // a list with a G_SETTIMG, texconfig 1 exists and the address is outside segment 5. Only the
    // name can therefore cause a refusal.
    std::snprintf(op.part_name.data(), op.part_name.size(), "HAT");
    op.child_node_id = 2;
    op.node_id = 5;
    op.texconfig_index = 1;
    op.ptr_raw = 0x02000000;
    const std::optional<km::fault> why = km::apply_op(*m, op);
    // An empty std::function tests false, which marks the names that must be refused.
    if (c.applied) {
        EXPECT_FALSE(why) << why->message;
        EXPECT_TRUE(c.applied(*m));
        return;
    }
    ASSERT_TRUE(why);
    EXPECT_EQ(why->message, "unknown op type '" + c.op + "'");
    EXPECT_EQ(snapshot(*m), before);
}

// The refused names include near misses in letter case, a prefix and a trailing space, so the
// whole name has to match exactly. The rebind check reads offset 12, the address word of the
// second command in node 5's list.
INSTANTIATE_TEST_SUITE_P(
    EditOps, EditOpsByName,
    ::testing::Values(
        named_op_case{"add_toggle", "add_toggle",
                      [](const model& m) { return m.num_nodes == 11 && m.nodes[10].target_node_id == 2; }},
        named_op_case{"rebind_texture", "rebind_texture",
                      [](const model& m) { return km::be_u32(m.nodes[5].opagdl.bytes(), 12) == km::texconfig_ref_base + 1; }},
        named_op_case{"set_texconfig_ptr", "set_texconfig_ptr",
                      [](const model& m) { return m.texconfigs[1].ptr_raw == 0x02000000u; }},
        named_op_case{"unknown", "drop", {}}, named_op_case{"empty", "", {}},
        named_op_case{"other_case", "Set_Texconfig_Ptr", {}}, named_op_case{"prefix", "set_texconfig", {}},
        named_op_case{"trailing_space", "set_texconfig_ptr ", {}}),
    [](const ::testing::TestParamInfo<named_op_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// add_toggle

// The toggle takes the place of the second of three siblings; every link
// around it moves and nothing else does.
TEST(EditOpsAddToggle, SiblingInTheMiddle) {
    // 0 root; 1 under 0; 2, 3, 4 under 1; 5 under 3 (X keeps its children);
    // 6 to 9 under 0 after 1.
    auto m = tree_model({-1, 0, 1, 1, 1, 3, 0, 0, 0, 0});
    // A length other than zero shows that the toggle takes the old length as its index (12) and
    // that the length then grows by one (13).
    m->rwdatalen = 12;
    // These confirm the starting chain 2, 3, 4 under node 1; without it the link checks after the
    // request would prove nothing.
    ASSERT_EQ(m->nodes[1].child, 2);
    ASSERT_EQ(m->nodes[2].next, 3);
    ASSERT_EQ(m->nodes[3].next, 4);

    apply_ok(*m, request({toggle("SUNGLASSES", 3)}));

    ASSERT_EQ(m->num_nodes, 11);
    // The new node goes into the first free slot, so with ten nodes before the request its id is
    // 10.
    const km::model_node& t = m->nodes[10];
    EXPECT_EQ(t.id, 10);
    EXPECT_EQ(t.type, 18);
    EXPECT_EQ(t.target_node_id, 3);
    EXPECT_EQ(t.rwdataindex, 12);
    EXPECT_EQ(t.parent, 1);
    EXPECT_EQ(t.prev, 2);
    EXPECT_EQ(t.next, 4);
    EXPECT_EQ(t.child, 3);
    EXPECT_EQ(t.source_offset, 0u);
    EXPECT_FALSE(t.opagdl.present);

    EXPECT_EQ(m->nodes[1].child, 2);
    EXPECT_EQ(m->nodes[2].next, 10);
    EXPECT_EQ(m->nodes[4].prev, 10);
    EXPECT_EQ(m->nodes[3].parent, 10);
    // Node 3 is now the toggle's only child, so its former sibling links must be cleared; left as
    // they were, they would still lead to 2 and 4.
    EXPECT_EQ(m->nodes[3].prev, -1);
    EXPECT_EQ(m->nodes[3].next, -1);
    EXPECT_EQ(m->nodes[3].child, 5);
    EXPECT_EQ(m->nodes[5].parent, 3);
    EXPECT_EQ(m->rwdatalen, 13);
    EXPECT_EQ(m->root, 0);
    ASSERT_EQ(m->numparts, 1);
    EXPECT_EQ(m->parts[0].node_id, 10);
    EXPECT_EQ(m->parts[0].part_num, 0);
}

// Over a first child the parent's child link moves to the toggle; over the
// root the root moves to it.
TEST(EditOpsAddToggle, FirstChildAndRoot) {
    // Node 0 has children 1 and 2, and node 3 hangs under 1, so the first toggle is placed over a
    // node that has both a sibling and a child.
    auto m = tree_model({-1, 0, 0, 1});
    apply_ok(*m, request({toggle("HAT", 1), toggle("HUDPIECE", 0)}));

    ASSERT_EQ(m->num_nodes, 6);
    // Node 4 over node 1, the root's first child.
    EXPECT_EQ(m->nodes[0].child, 4);
    EXPECT_EQ(m->nodes[4].parent, 0);
    EXPECT_EQ(m->nodes[4].next, 2);
    EXPECT_EQ(m->nodes[4].prev, -1);
    EXPECT_EQ(m->nodes[2].prev, 4);
    EXPECT_EQ(m->nodes[4].child, 1);
    EXPECT_EQ(m->nodes[1].parent, 4);
    EXPECT_EQ(m->nodes[1].next, -1);
    EXPECT_EQ(m->nodes[1].child, 3);
    // Node 5 over the root.
    EXPECT_EQ(m->root, 5);
    // The new root has neither parent nor siblings, and the old root becomes its child.
    EXPECT_EQ(m->nodes[5].parent, -1);
    EXPECT_EQ(m->nodes[5].next, -1);
    EXPECT_EQ(m->nodes[5].prev, -1);
    EXPECT_EQ(m->nodes[5].child, 0);
    EXPECT_EQ(m->nodes[5].target_node_id, 0);
    EXPECT_EQ(m->nodes[0].parent, 5);
    // The rwdata entries are handed out in op order: the first toggle took 0 and this one takes 1.
    EXPECT_EQ(m->nodes[5].rwdataindex, 1);
    ASSERT_EQ(m->numparts, 2);
    EXPECT_EQ(m->parts[1].node_id, 5);
    EXPECT_EQ(m->parts[1].part_num, 4);
}

// A second toggle over the same child goes between the first one and it.
TEST(EditOpsAddToggle, TwoTogglesOverOneChild) {
    auto m = tree_model({-1, 0, 0, 0});
    apply_ok(*m, request({toggle("EYESOPEN", 2), toggle("EYESCLOSED", 2)}));

    ASSERT_EQ(m->num_nodes, 6);
    // Seen from the siblings nothing changes with the second op. By then node 2 is the only child
    // of toggle 4, so toggle 5 is linked in below 4 and the chain 1, 4, 3 stays as it was.
    EXPECT_EQ(m->nodes[1].next, 4);
    EXPECT_EQ(m->nodes[3].prev, 4);
    EXPECT_EQ(m->nodes[4].parent, 0);
    EXPECT_EQ(m->nodes[4].child, 5);
    // The target stays the node named in the request, although this toggle's child is now 5 and
    // not 2.
    EXPECT_EQ(m->nodes[4].target_node_id, 2);
    EXPECT_EQ(m->nodes[5].parent, 4);
    EXPECT_EQ(m->nodes[5].prev, -1);
    EXPECT_EQ(m->nodes[5].next, -1);
    EXPECT_EQ(m->nodes[5].child, 2);
    EXPECT_EQ(m->nodes[5].target_node_id, 2);
    EXPECT_EQ(m->nodes[2].parent, 5);
    EXPECT_EQ(m->nodes[4].rwdataindex, 0);
    EXPECT_EQ(m->nodes[5].rwdataindex, 1);
    EXPECT_EQ(m->rwdatalen, 2);
    ASSERT_EQ(m->numparts, 2);
    EXPECT_EQ(m->parts[0].part_num, 2);
    EXPECT_EQ(m->parts[1].part_num, 3);
}

// The limits are "below": 255 nodes, 31 parts and rwdatalen 65534 still take
// one toggle.
TEST(EditOpsAddToggle, LastFreeSlots) {
    auto m = flat_model(255);
    // These parts all have number 0, which leaves HAT free to be added as the 32nd.
    for (int i = 0; i < 31; ++i) add_part(*m, 1, 0);
    m->rwdatalen = 0xFFFE;
    apply_ok(*m, request({toggle("HAT", 254)}));
    EXPECT_EQ(m->num_nodes, 256);
    EXPECT_EQ(m->nodes[255].id, 255);
    // The index is the old length, 65534. The length then becomes 65535, the value at which the
    // refusal table expects "too many rwdata entries".
    EXPECT_EQ(m->nodes[255].rwdataindex, 0xFFFE);
    EXPECT_EQ(m->rwdatalen, 0xFFFF);
    EXPECT_EQ(m->numparts, 32);
    EXPECT_EQ(m->parts[31].node_id, 255);
}

// ---------------------------------------------------------------------------
// rebind_texture

TEST(EditOpsRebindTexture, FirstSetTextureImageOnly) {
    auto m = ten_nodes();
    // The search goes past an end-of-list command; the translucent list and a
    // block sharing the same bytes stay as they were.
    const auto list = cat({other_cmd(0xE7), other_cmd(0xB8), settimg(0x05001234), settimg(0x05005678)});
    // Both lists of the node view the same store. The op must give the opaque list bytes of its
    // own before it writes, or the change would show through xlugdl and shared as well.
    auto shared = std::make_shared<km::byte_store>(list.begin(), list.end());
    km::model_node& dl = m->nodes[5];
    dl.opagdl = km::share_block(shared, 0, static_cast<std::uint32_t>(list.size()));
    dl.xlugdl = km::share_block(shared, 0, static_cast<std::uint32_t>(list.size()));

    apply_ok(*m, request({rebind(5, 3)}));

    auto want = list;
    // The first G_SETTIMG is the third command, at byte 16, so its address is at bytes 20 to 23.
    // It becomes 0x05F00003, the reference to texconfig 3, while the G_SETTIMG after it keeps its
    // address.
    want[20] = 0x05;
    want[21] = 0xF0;
    want[22] = 0x00;
    want[23] = 0x03;
    const auto got = dl.opagdl.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want);
    const auto xlu = dl.xlugdl.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(xlu.begin(), xlu.end()), list);
    EXPECT_EQ(std::vector<std::uint8_t>(shared->begin(), shared->end()), list);
}

// ---------------------------------------------------------------------------
// set_texconfig_ptr

// Any value outside segment 5 makes the texture external and keeps its data.
TEST(EditOpsSetTexconfigPtr, OtherSegmentsMakeTheTextureExternal) {
    // The last value is the largest that can be given: from 0x80000000 on, the field counts as
    // missing and validation refuses the op.
    for (const char* ptr : {"0x04001000", "0x06000000", "0", "0x7FFFFFFF"}) {
        SCOPED_TRACE(ptr);
        auto m = ten_nodes();
        const std::vector<std::uint8_t> tex = {1, 2, 3, 4};
        m->texconfigs[2].texdata = km::make_block(tex);
        // Set beforehand, so that the check for false below sees a real change.
        m->texconfigs[2].embedded = true;
        m->texconfigs[2].width = 16;
        apply_ok(*m, request({set_ptr(2, ptr)}));
        // Base 0 lets stoul read both the hexadecimal strings and the plain "0".
        EXPECT_EQ(m->texconfigs[2].ptr_raw, static_cast<std::uint32_t>(std::stoul(ptr, nullptr, 0)));
        EXPECT_FALSE(m->texconfigs[2].embedded);
        EXPECT_EQ(m->texconfigs[2].width, 16);
        const auto kept = m->texconfigs[2].texdata.bytes();
        EXPECT_EQ(std::vector<std::uint8_t>(kept.begin(), kept.end()), tex);
        EXPECT_EQ(m->texconfigs[1].ptr_raw, 0x01000001u);
    }
}

// A segment-5 value takes the bytes it names from the texconfig whose data
// holds them all (the lowest), or is refused.
TEST(EditOpsSetTexconfigPtr, SegmentFiveTakesTheBytesItNames) {
    // The rows probe both ends of the source's range, 0x1000 to 0x103F. Address 0x05001020 needs
    // bytes 0x1020 to 0x103F and just fits; 0x05001021 would need one byte past the end, and
    // 0x05000FFF starts one byte too early.
    struct row {
        const char* ptr;
        int from;  // offset into texconfig 3's data, or -1: refused
    };
    // Texconfig 2 is 16 x 1 at 16 bits: 32 bytes; texconfig 3 holds 64 read from 0x1000.
    for (const row& r : {row{"0x05001000", 0}, row{"0x05001020", 32}, row{"0x05001021", -1}, row{"0x05000FFF", -1},
                         row{"0x05000000", -1}, row{"0x05FFFFFF", -1}}) {
        SCOPED_TRACE(r.ptr);
        auto m = ten_nodes();
        std::vector<std::uint8_t> data(64);
        // All 64 values differ (the highest is 63 * 3 = 189), so bytes copied from a wrong offset
        // cannot pass the comparison.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
        km::texconfig& source = m->texconfigs[3];
        source.texdata = km::make_block(data);
        source.embedded = true;
        source.has_texdata_origin = true;
        source.texdata_origin = 0x1000;
        km::texconfig& t = m->texconfigs[2];
        // These dimensions fix how many bytes the op has to find: 16 * 1 texels of 16 bits make 32
        // bytes.
        t.width = 16;
        t.height = 1;
        t.depth = 16;
        if (r.from < 0) {
            const auto before = snapshot(*m);
            EXPECT_EQ(apply_fail(*m, request({set_ptr(2, r.ptr)})),
                      "op 0 failed: set_texconfig_ptr: ptr_raw names no texture data");
            EXPECT_EQ(snapshot(*m), before);
            continue;
        }
        apply_ok(*m, request({set_ptr(2, r.ptr)}));
        EXPECT_EQ(t.ptr_raw, static_cast<std::uint32_t>(std::stoul(r.ptr, nullptr, 0)));
        EXPECT_TRUE(t.embedded);
        EXPECT_TRUE(t.has_texdata_origin);
        // The origin follows the bytes taken, so 0x05001020 gives 0x1020 and not the start of the
        // source's data.
        EXPECT_EQ(t.texdata_origin, 0x1000u + static_cast<std::uint32_t>(r.from));
        const auto got = t.texdata.bytes();
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
                  std::vector<std::uint8_t>(data.begin() + r.from, data.begin() + r.from + 32));
    }
}

// Made external, the plain texture addresses into its data (where no lower
// texconfig holds them) name the same place in the new address.
TEST(EditOpsSetTexconfigPtr, ExternalTakesItsPlainAddressesAlong) {
    auto m = ten_nodes();
    for (int k : {1, 2}) {
        km::texconfig& t = m->texconfigs[static_cast<std::size_t>(k)];
        t.texdata = km::make_block(std::vector<std::uint8_t>(32, 7));
        t.embedded = true;
        t.has_texdata_origin = true;
        // Each block is 32 bytes long, so texconfig 2 holds 0x2010 to 0x202F and shares its first
        // half with texconfig 1.
        t.texdata_origin = k == 1 ? 0x2000 : 0x2010;  // overlapping: 1 holds 0x2010 to 0x201F first
    }
    make_dl(*m, 5, cat({{0xFD, 0, 0, 0, 0x05, 0x00, 0x20, 0x18}, {0xFD, 0, 0, 0, 0x05, 0x00, 0x20, 0x28},
                        {0xE4, 0, 0, 0, 0x05, 0x00, 0x20, 0x28}, {0xFD, 0, 0, 0, 0x05, 0xF0, 0x00, 0x02},
                        {0xFD, 0, 0, 0, 0x05, 0x00, 0x20, 0x30}, other_cmd(0xB8)}));
    apply_ok(*m, request({set_ptr(2, "0x06000100")}));
    const auto l = m->nodes[5].opagdl.bytes();
    // Reads the address half of command k; k = 1, for example, gives bytes 12 to 15.
    const auto word = [&](std::size_t k) { return km::be_u32(l, k * 8 + 4); };
    EXPECT_EQ(word(0), 0x05002018u);  // texconfig 1 holds it
    // The distance into the data is kept: 0x2028 - 0x2010 = 0x18, which added to the new address
    // 0x06000100 gives 0x06000118.
    EXPECT_EQ(word(1), 0x06000118u);  // only 2 holds it
    EXPECT_EQ(word(2), 0x05002028u);  // not G_SETTIMG
    EXPECT_EQ(word(3), 0x05F00002u);  // a reference
    // Texconfig 2's last byte is at 0x202F, so this address is the first one outside it and must
    // not move.
    EXPECT_EQ(word(4), 0x05002030u);  // past 2's data
}

// ---------------------------------------------------------------------------
// Ops run in order on the record as the earlier ones left it; a failing op
// keeps the earlier ones applied and gets its index as a prefix.

TEST(EditOpsSequence, EarlierOpsStayAppliedWhenALaterOneFails) {
    struct row {
        const char* name;
        std::string second;
        std::string message;
    };
    // Both second ops are well formed and pass validation. They fail only because of what the
    // first op did, which is to add the HAT toggle as node 40 to a record of 40 nodes.
    const row rows[] = {
        {"same_part_again", toggle("HAT", 5), "op 1 failed: add_toggle: part HAT already exists (node 40)"},
        {"rebind_new_toggle", rebind(40, 0), "op 1 failed: rebind_texture: node 40 is TOGGLE, not DL"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = flat_model(40);
        add_texconfigs(*m, 2);
        EXPECT_EQ(apply_fail(*m, request({toggle("HAT", 3), r.second})), r.message);
        // Unlike a refusal in the validation pass, a failure while applying does not roll back:
        // the first toggle stays, with node 3 below it and its part registered.
        EXPECT_EQ(m->num_nodes, 41);
        EXPECT_EQ(m->nodes[3].parent, 40);
        ASSERT_EQ(m->numparts, 1);
        EXPECT_EQ(m->parts[0].node_id, 40);
    }
}

TEST(EditOpsSequence, LaterOpsSeeEarlierChanges) {
    auto m = flat_model(6);
    add_texconfigs(*m, 3);
    // The list is a single G_SETTIMG, so the address checked at the end is at byte 4.
    make_dl(*m, 4, settimg(0x05000000));
    // The second toggle names the first one as its child.
    apply_ok(*m, request({toggle("HAT", 2), toggle("SUNGLASSES", 6), set_ptr(1, "0x04000040"), rebind(4, 2),
                          set_ptr(1, "0x00000040")}));
    EXPECT_EQ(m->num_nodes, 8);
    // Node 6 did not exist when the request began. It is a valid child only because the first op
    // had already added it, and toggle 7 then takes its place between nodes 1 and 3.
    EXPECT_EQ(m->nodes[7].child, 6);
    EXPECT_EQ(m->nodes[6].parent, 7);
    EXPECT_EQ(m->nodes[1].next, 7);
    EXPECT_EQ(m->nodes[3].prev, 7);
    // Texconfig 1 is set twice in the request, first to 0x04000040 and then to 0x40, and the later
    // value stands.
    EXPECT_EQ(m->texconfigs[1].ptr_raw, 0x40u);
    EXPECT_FALSE(m->texconfigs[1].embedded);
    EXPECT_EQ(km::be_u32(m->nodes[4].opagdl.bytes(), 4), 0x05F00002u);
}

}  // namespace
