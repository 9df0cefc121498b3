/*
 * Turns what a load recorded, plus a scan of the model's display lists, into a problem list
 * ordered by kind, and renders that list as readable text or as one line of JSON. check_model
 * gathers everything in a problem_table, which keeps a limited number of messages per kind and
 * counts the rest; that count becomes a closing "N more" entry. Since the table keeps whatever
 * arrives first, findings and bad references are sorted by place before they are added. check_text
 * reads the number back out of the closing entry, so the entry's wording and position are a
 * contract between the two functions.
 */
#include "check/check.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>

#include "base/bytes.hpp"
#include "model/format.hpp"
#include "report/json.hpp"

namespace kestrelmod::km {

namespace {

// Problems of one kind as they are found, cut to the limit once sorted.
struct kind_list {
    std::vector<std::string> shown;
    // Problems that found no room in shown; only their number survives.
    std::uint64_t more = 0;
};

struct problem_table {
    std::array<kind_list, problem_kind_names.size()> kinds;

    // The enumerator's value is the index, so problem_kind has to run from 0 in step with
    // problem_kind_names.
    kind_list& of(problem_kind k) { return kinds[static_cast<std::size_t>(k)]; }

    // Adds a problem already in its place in the kind's order.
    void add(problem_kind k, std::string message) {
        // The first arrivals win and nothing is reordered later, so a caller that adds out of
        // order changes which messages are shown.
        kind_list& l = of(k);
        if (l.shown.size() < max_problems_per_kind)
            l.shown.push_back(std::move(message));
        else
            ++l.more;
    }
};

std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* fmt, ...) {
    text_sink out;
    va_list ap;
    va_start(ap, fmt);
    sink_vprintf(out, fmt, ap);
    va_end(ap);
    // buf is a member, so without the move the return would copy it.
    return std::move(out.buf);
}

// The reader's own line for a diagnostic, without "error: " and the newline.
std::string diagnostic_text(const node_diagnostic& d) {
    text_sink out;
    append_message(out, d);
    std::string s = std::move(out.buf);
    constexpr std::string_view prefix = "error: ";
    // rfind from position 0 tests only the front of the line; the same words further on are left
    // alone.
    if (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

const char* type_name_of(const model& m, std::int32_t node) {
    // The range test comes first, so a node outside the table gets a placeholder name instead of
    // being used as an index.
    return node_in_table(m, node) ? node_type_name(m.nodes[static_cast<std::size_t>(node)].type) : "UNKNOWN";
}

const char* list_name(std::uint8_t which) { return which == 0 ? "opaque" : "translucent"; }
const char* table_name(std::uint8_t which) { return which == 0 ? "parts" : "texconfig"; }

// What a, b, c, which and other mean depends on the kind. For table_cut, a is the header's count,
// b the entries read and c the table's address; for rodata_cut, a is the data's address, b the
// bytes needed and c the image end. A new kind needs its own case here, or its message comes out
// empty.
std::string finding_text(const model& m, const read_finding& f) {
    switch (f.kind) {
        case read_finding_kind::table_cut:
            if (f.c == 0)
                return text("%s table address is 0, but the header counts %u %s", table_name(f.which), f.a,
                            f.which == 0 ? "parts" : "texconfigs");
            return text("%s table at 0x%x: %u of %u entries read before the image end", table_name(f.which), f.c, f.b,
                        f.a);
        case read_finding_kind::table_capped:
            return text("the header counts %u %s; the model holds at most %u", f.a,
                        f.which == 0 ? "parts" : "texconfigs", f.b);
        case read_finding_kind::rodata_cut:
            if (f.b == 0)
                return text("node %d (%s): type data at 0x%x starts at or past the image end (0x%x)", f.place,
                            type_name_of(m, f.place), f.a, f.c);
            return text("node %d (%s): type data at 0x%x needs %u bytes, the image ends at 0x%x", f.place,
                        type_name_of(m, f.place), f.a, f.b, f.c);
        case read_finding_kind::dangling_part: {
            const part_entry& e = m.parts[static_cast<std::size_t>(f.place)];
            const char* name = part_name(e.part_num);
            return name ? text("part %d (%s): node address 0x%08x names no node that was read", f.place, name, f.a)
                        : text("part %d (number %u): node address 0x%08x names no node that was read", f.place,
                               static_cast<unsigned>(e.part_num), f.a);
        }
        case read_finding_kind::dangling_target:
            if (f.other >= 0)
                return text("node %d (%s): target address 0x%08x gives only node %d, the empty entry of a record "
                            "past the image end",
                            f.place, type_name_of(m, f.place), f.a, f.other);
            return text("node %d (%s): target address 0x%08x gives no node", f.place, type_name_of(m, f.place), f.a);
        case read_finding_kind::list_unterminated:
            return text("node %d: %s display list at 0x%x reaches the image end (0x%x) without an end-of-list command",
                        f.place, list_name(f.which), f.a, f.c);
        case read_finding_kind::block_missing: {
            const char* what = f.which == 0 ? "vertex" : "colour";
            // The vertex count is taken as a signed 16-bit number, so 0xFFFF becomes -1 and takes
            // the branch below; the colour count keeps its unsigned value.
            const auto count = f.which == 0 ? static_cast<std::int64_t>(static_cast<std::int16_t>(f.b))
                                            : static_cast<std::int64_t>(f.b);
            if (count < 0)
                return text("node %d: %s count %" PRId64 " at 0x%x is negative, so the node has no %s block", f.place,
                            what, count, f.a, what);
            // Widened before multiplying, so a large count does not wrap at 32 bits.
            const std::uint64_t size =
                static_cast<std::uint64_t>(count) * (f.which == 0 ? vertex_entry_size : colour_entry_size);
            return text("node %d: %" PRId64 " %s at 0x%x (%" PRIu64 " bytes) run past the image end (0x%x)", f.place,
                        count, f.which == 0 ? "vertices" : "colours", f.a, size, f.c);
        }
        case read_finding_kind::texture_cut:
            return text("texconfig %d: texture data at 0x%x holds %u of its %u bytes before the image end", f.place,
                        f.a, f.b, f.c);
    }
    return {};
}

// The place order within a kind.
auto place_key(const read_finding& f) { return std::tuple(f.place, f.which, f.a); }

// Sorts pointers rather than the findings, which stay untouched. The sort is needed because the
// table keeps the first messages of a kind; being stable, it leaves findings with equal keys in
// the order they were recorded.
void add_findings(problem_table& table, const model& m, const read_findings& found) {
    std::vector<const read_finding*> sorted;
    sorted.reserve(found.size());
    for (const read_finding& f : found) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](const read_finding* x, const read_finding* y) {
        if (x->kind != y->kind) return x->kind < y->kind;
        return place_key(*x) < place_key(*y);
    });
    // A list that several nodes share is named once, at its first place.
    std::vector<std::uint32_t> lists_named;
    for (const read_finding* f : sorted) {
        if (f->kind == read_finding_kind::list_unterminated) {
            // Only the address is compared, not which: a list that is opaque for node 3 and
            // translucent for node 5 is reported for node 3 alone. Skipped repeats are not counted
            // as "more" either.
            if (std::find(lists_named.begin(), lists_named.end(), f->a) != lists_named.end()) continue;
            lists_named.push_back(f->a);
        }
        table.add(kind_of(f->kind), finding_text(m, *f));
    }
}

// One G_SETTIMG command whose texconfig reference names no texconfig.
struct bad_ref {
    std::int32_t node;
    std::uint8_t which;
    std::uint32_t at;  // offset of the command in its store
    std::uint16_t index;

    // Orders by node, then opaque before translucent, then position in the store.
    auto key() const { return std::tuple(node, which, at); }
};

// The bad references of every display list, each command judged once: lists
// of one store that end at the same place are suffixes of one run of
// commands, so each run is scanned once from its earliest start, and a command
// belongs to the first place (node, then list) whose list reaches it. Only the
// first max_problems_per_kind in place order are kept; the rest are counted.
void add_bad_refs(problem_table& table, const model& m) {
    struct list_at {
        // Borrowed from the block, so an entry is good only while the model keeps its store.
        const byte_store* store;
        std::uint32_t start, end;
        std::int32_t node;
        std::uint8_t which;
    };
    std::vector<list_at> lists;
    const int nodes = nodes_in_table(m);
    for (std::int32_t i = 0; i < nodes; ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type != type_dl) continue;
        const std::array<const byte_block*, 2> both = {&n.opagdl, &n.xlugdl};
        for (std::uint8_t w = 0; w < 2; ++w) {
            const byte_block& b = *both[w];
            // A list shorter than one command has nothing to judge, and leaving it out means every
            // group below starts with a list of at least one command.
            if (b.present && b.length >= dl_command_size && b.store)
                lists.push_back({b.store.get(), b.offset, b.offset + b.length, i, w});
        }
    }
    // Puts lists with the same store and end side by side, earliest start first; the grouping and
    // the owner search below both rest on this order. The order of the stores themselves does not
    // reach the output, because the results are sorted by place again.
    std::sort(lists.begin(), lists.end(), [](const list_at& x, const list_at& y) {
        return std::tuple(x.store, x.end, x.start, x.node, x.which) <
               std::tuple(y.store, y.end, y.start, y.node, y.which);
    });
    const auto texconfigs = static_cast<std::uint32_t>(texconfigs_in_table(m));
    std::vector<bad_ref> found;
    std::uint64_t dropped = 0;
    // Cuts found to the smallest keys and counts what it removes. An entry cut here already has
    // max_problems_per_kind smaller ones ahead of it, so no later find could bring it back into
    // the final selection.
    auto keep_smallest = [&] {
        auto by_place = [](const bad_ref& x, const bad_ref& y) { return x.key() < y.key(); };
        std::sort(found.begin(), found.end(), by_place);
        if (found.size() > max_problems_per_kind) {
            dropped += found.size() - max_problems_per_kind;
            found.resize(max_problems_per_kind);
        }
    };
    for (std::size_t g = 0; g < lists.size();) {
        std::size_t end_of_group = g;
        while (end_of_group < lists.size() && lists[end_of_group].store == lists[g].store &&
               lists[end_of_group].end == lists[g].end)
            ++end_of_group;
        const bytes_view bytes(lists[g].store->data(), lists[g].store->size());
        // Lists sorted by start: the owner of a command is the first place
        // among the lists that start at or before it.
        std::size_t k = g;
        std::int32_t owner_node = 0;
        std::uint8_t owner_which = 0;
        bool owned = false;
        for (std::uint32_t p = lists[g].start; p + dl_command_size <= lists[g].end; p += dl_command_size) {
            // k only moves forward, so each list is looked at once per group. If node 5's list
            // starts at 0x100 and node 2's at 0x140, commands below 0x140 belong to node 5 and
            // those from 0x140 on to node 2. The first command always gets an owner, since the
            // scan begins at the first list's start.
            for (; k < end_of_group && lists[k].start <= p; ++k) {
                if (!owned || std::tuple(lists[k].node, lists[k].which) < std::tuple(owner_node, owner_which)) {
                    owner_node = lists[k].node;
                    owner_which = lists[k].which;
                    owned = true;
                }
            }
            if (bytes[p] != cmd_settimg) continue;
            const std::uint32_t word = be_u32(bytes, p + dl_command_field::word);
            // The low 16 bits are the index: with 12 texconfigs, 11 passes and 12 is reported.
            // With none, every reference is bad.
            if (!is_texconfig_ref(word) || (word & 0xFFFFu) < texconfigs) continue;
            found.push_back({owner_node, owner_which, p, static_cast<std::uint16_t>(word & 0xFFFFu)});
            // Bounds the memory a long run of bad references can take. With a limit of L, a cut at
            // 8L leaves L, so 7L more finds pass before the next sort.
            if (found.size() >= 8 * max_problems_per_kind) keep_smallest();
        }
        g = end_of_group;
    }
    // Needed even when the threshold was never reached, as found is still unsorted and may exceed
    // the limit.
    keep_smallest();
    for (const bad_ref& r : found)
        table.add(problem_kind::bad_texconfig_ref,
                  text("node %d: G_SETTIMG at 0x%x in the %s display list refers to texconfig %u; the model has %u",
                       r.node, r.at, list_name(r.which), static_cast<unsigned>(r.index), texconfigs));
    // The cut references never went through add, so their number is put in directly.
    table.of(problem_kind::bad_texconfig_ref).more += dropped;
}

}  // namespace

// The sources may be visited in any order as far as different kinds go, since the output follows
// the enumerators; within one kind, the order of the calls is the order shown.
problem_list check_model(const model& m, const load_facts& facts) {
    problem_table table;
    if (facts.declared != facts.length)
        table.add(problem_kind::declared_size, text("the container declares %u bytes, the stream inflated to %u",
                                                    facts.declared, facts.length));
    if (facts.trailing != 0)
        table.add(problem_kind::trailing_bytes,
                  text("%" PRIu64 " bytes follow the end of the deflate stream at file offset %" PRIu64,
                       facts.trailing, facts.stream_end));
    for (const node_diagnostic& d : facts.diagnostics)
        table.add(kind_of(d.kind), diagnostic_text(d));
    add_findings(table, m, facts.findings);
    add_bad_refs(table, m);

    problem_list out;
    for (std::size_t k = 0; k < table.kinds.size(); ++k) {
        const auto kind = static_cast<problem_kind>(k);
        for (std::string& s : table.kinds[k].shown) out.push_back({kind, std::move(s)});
        // Comes right after the kind's full set of messages; entry_weight recognises it by that
        // position and by its ending.
        if (table.kinds[k].more) out.push_back({kind, text("%" PRIu64 " more", table.kinds[k].more)});
    }
    return out;
}

namespace {

// Text with its control characters spelled out, so one entry stays one line.
void put_visible(text_sink& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : s) {
        // Made unsigned first: where char is signed, bytes from 0x80 up would be negative, pass
        // the < 0x20 test and index hex out of range. As it is, they go through unchanged, which
        // keeps UTF-8 text whole.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out.put("\\n");
        } else if (c == '\t') {
            out.put("\\t");
        } else if (u < 0x20 || u == 0x7F) {
            // Byte 0x1B becomes \x1b. The array has no terminator, hence the explicit length
            // below.
            const char esc[4] = {'\\', 'x', hex[u >> 4], hex[u & 0xF]};
            out.put(std::string_view(esc, sizeof esc));
        } else {
            out.put(c);
        }
    }
}

// The problems an entry stands for: an "N more" entry closing a kind stands
// for N.
std::uint64_t entry_weight(const problem_list& problems, std::size_t i, std::size_t of_kind_before) {
    const std::string& m = problems[i].message;
    constexpr std::string_view more = " more";
    // Only the entry just after a full set can be the closing one, so an ordinary message that
    // happens to end in " more" still weighs 1.
    if (of_kind_before != max_problems_per_kind || m.size() <= more.size() || !m.ends_with(more)) return 1;
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < m.size() - more.size(); ++k) {
        // Stops before n * 10 + 9 could overflow. "37 more" goes 3, then 37; anything that is not
        // a plain number weighs 1.
        if (m[k] < '0' || m[k] > '9' || n > UINT64_MAX / 10 - 1) return 1;
        n = n * 10 + static_cast<std::uint64_t>(m[k] - '0');
    }
    return n;
}

}  // namespace

void check_text(text_sink& out, std::string_view file, const problem_list& problems) {
    put_visible(out, file);
    if (problems.empty()) {
        out.put(": ok\n");
        return;
    }
    std::uint64_t count = 0;
    std::size_t of_kind = 0;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        // Position within the run of equal kinds, starting at 0. This needs the list grouped by
        // kind, as check_model returns it.
        of_kind = i > 0 && problems[i].kind == problems[i - 1].kind ? of_kind + 1 : 0;
        count += entry_weight(problems, i, of_kind);
    }
    out.put(": ");
    out.put(std::to_string(count));
    out.put(count == 1 ? " problem\n" : " problems\n");
    for (const problem& p : problems) {
        out.put("  ");
        out.put(problem_kind_name(p.kind));
        out.put(": ");
        put_visible(out, p.message);
        out.put('\n');
    }
}

// Writes one object and a newline per file. An "N more" entry appears as a problem like the
// others, its number left inside the message; an empty list still gets its brackets.
void check_line(text_sink& out, std::string_view file, const problem_list& problems) {
    out.put("{\"file\": ");
    json_string(out, file);
    out.put(problems.empty() ? ", \"ok\": true, \"problems\": [" : ", \"ok\": false, \"problems\": [");
    for (std::size_t i = 0; i < problems.size(); ++i) {
        out.put(i ? ", {\"kind\": " : "{\"kind\": ");
        json_string(out, problem_kind_name(problems[i].kind));
        out.put(", \"message\": ");
        json_string(out, problems[i].message);
        out.put('}');
    }
    out.put("]}\n");
}

}  // namespace kestrelmod::km
