#include "report/texture_ids.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "report/report.hpp"

namespace kestrelmod::km {

namespace {

// Adds ids in scan order; the seen table replaces a search of the list.
struct id_adder {
    texture_id_list& list;
    std::array<bool, 4096> seen{};

    void add(std::uint16_t id) {
        if (seen[id]) return;
        if (list.count >= max_texture_ids) return;  // a full list stays full
        seen[id] = true;
        list.ids[static_cast<std::size_t>(list.count++)] = id;
    }
};

// Command positions [start, end) of one store, every one of them scanned
// already. No end-of-list command lies inside, except the last command when
// `ended` (the scan that reached it stopped there).
struct scanned_run {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool ended = false;
};

// Runs of one store, one sorted list of disjoint runs per position modulo 8
// (commands of a list all share that class).
using store_runs = std::array<std::vector<scanned_run>, dl_command_size>;

// Records [lo, hi) as scanned, merging it with the runs it overlaps or
// continues. A run that ends at an end-of-list command is never extended past
// it. Runs that end before `cur` starts stay as they are, so only the runs
// from there on are visited and the list is changed in place.
void record_run(std::vector<scanned_run>& runs, scanned_run cur) {
    // Runs are sorted and disjoint, so their ends are sorted too.
    std::size_t k = static_cast<std::size_t>(
        std::lower_bound(runs.begin(), runs.end(), cur.start,
                         [](const scanned_run& r, std::uint64_t s) { return r.end < s; }) -
        runs.begin());
    std::size_t kept = k;  // where the next run that stays before `cur` goes
    for (; k < runs.size(); ++k) {
        const scanned_run r = runs[k];
        bool overlaps = r.start < cur.end && r.end > cur.start;
        bool continues_left = r.end == cur.start && !r.ended;
        bool continues_right = r.start == cur.end && !cur.ended;
        if (overlaps || continues_left || continues_right) {
            cur.start = std::min(cur.start, r.start);
            if (r.end > cur.end) {
                cur.end = r.end;
                cur.ended = r.ended;
            } else if (r.end == cur.end) {
                cur.ended = cur.ended || r.ended;
            }
            continue;
        }
        if (r.start >= cur.end) break;  // this run and all after it follow `cur`
        runs[kept++] = r;
    }
    // runs[kept, k) were merged into `cur`.
    if (kept < k) {
        runs[kept] = cur;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(kept) + 1, runs.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
        runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(k), cur);
    }
}

void scan_texture_command(bytes_view store, std::uint64_t pos, id_adder& adder) {
    std::uint32_t word = be_u32(store, pos + dl_command_field::word);
    adder.add(static_cast<std::uint16_t>(word & 0xFFF));
    if (be_u8(store, pos + dl_command_field::param3) == 1) adder.add(static_cast<std::uint16_t>((word >> 12) & 0xFFF));
}

// Scans one display list, skipping the commands that an earlier list over the
// same store already scanned: scanning a command twice cannot change the list.
void scan_list(const byte_block& block, std::unordered_map<const void*, store_runs>& stores, id_adder& adder) {
    if (!block.present || !block.store) return;
    bytes_view store(*block.store);
    std::uint64_t lo = block.offset;
    std::uint64_t limit = lo + std::min<std::uint64_t>(block.length, store.size() > lo ? store.size() - lo : 0);
    if (lo + dl_command_size > limit) return;  // shorter than one command

    std::vector<scanned_run>& runs = stores[block.store.get()][lo % dl_command_size];
    std::uint64_t pos = lo;
    bool ended = false;
    while (!ended && pos + dl_command_size <= limit) {
        auto next = std::upper_bound(runs.begin(), runs.end(), pos,
                                     [](std::uint64_t p, const scanned_run& r) { return p < r.start; });
        if (next != runs.begin() && std::prev(next)->end > pos) {
            const scanned_run& done = *std::prev(next);
            pos = done.end;
            ended = done.ended;
            continue;
        }
        std::uint64_t fresh_until = next == runs.end() ? limit : std::min(limit, next->start);
        while (pos + dl_command_size <= fresh_until) {
            std::uint8_t op = store[static_cast<std::size_t>(pos)];
            pos += dl_command_size;
            if (op == cmd_end_dl) {
                ended = true;
                break;
            }
            if (op == cmd_texture_id) scan_texture_command(store, pos - dl_command_size, adder);
        }
    }
    record_run(runs, scanned_run{lo, pos, ended});
}

}  // namespace

void collect_texture_ids(const model& m, texture_id_list& list) {
    list.count = 0;
    id_adder adder{list};
    std::unordered_map<const void*, store_runs> stores;
    int n = std::clamp(m.num_nodes, 0, max_nodes);
    for (int i = 0; i < n; ++i) {
        const model_node& node = m.nodes[static_cast<std::size_t>(i)];
        if (node.type != type_dl) continue;
        scan_list(node.opagdl, stores, adder);
        scan_list(node.xlugdl, stores, adder);
    }
    std::sort(list.ids.begin(), list.ids.begin() + list.count,
              [](std::uint16_t a, std::uint16_t b) { return cmp_u16(a, b) < 0; });
}

}  // namespace kestrelmod::km
