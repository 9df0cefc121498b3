// The check of one loaded model: every problem the reader passed over and the
// container's own mismatches, as values, and the JSON line the tool prints.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_sink.hpp"
#include "kestrelmod/kinds.hpp"
#include "model/model.hpp"
#include "model/reader.hpp"

namespace kestrelmod::km {

// In the order the check reports them: the public kinds, listed in
// kestrelmod/kinds.hpp.
enum class problem_kind : std::uint8_t { KESTRELMOD_PROBLEM_KINDS(KESTRELMOD_PROBLEM_ENUMERATOR) };

#define KM_PROBLEM_NAME(name, source) #name,
inline constexpr auto problem_kind_names = std::to_array<const char*>({KESTRELMOD_PROBLEM_KINDS(KM_PROBLEM_NAME)});
#undef KM_PROBLEM_NAME

// "unknown" for a number the list does not have (a caller's cast).
inline const char* problem_kind_name(problem_kind k) {
    const auto i = static_cast<std::size_t>(k);
    return i < problem_kind_names.size() ? problem_kind_names[i] : "unknown";
}

// The problem kind a reader's diagnostic or finding is.
inline problem_kind kind_of(node_issue k) {
    switch (k) {
#define KM_CASE(name) \
    case node_issue::name: return problem_kind::name;
        KESTRELMOD_DIAGNOSTIC_KINDS(KM_CASE)
#undef KM_CASE
    }
    return problem_kind::load;
}

inline problem_kind kind_of(read_finding_kind k) {
    switch (k) {
#define KM_CASE(name, source) KM_IF_FINDING(source, case read_finding_kind::name: return problem_kind::name;)
        KESTRELMOD_PROBLEM_KINDS(KM_CASE)
#undef KM_CASE
    }
    return problem_kind::load;
}

// Problems of one kind shown by name; the rest are counted in one more.
inline constexpr std::size_t max_problems_per_kind = 100;

struct problem {
    problem_kind kind;
    std::string message;
};

using problem_list = std::vector<problem>;

// What loading saw beside the record: the container's numbers, the reader's
// diagnostics and what it passed over.
struct load_facts {
    std::uint32_t declared = 0;     // the container's declared size
    std::uint32_t length = 0;       // the length the stream inflated to
    std::uint64_t stream_end = 0;   // file offset just past the stream
    std::uint64_t trailing = 0;     // bytes after it
    node_diagnostics diagnostics;
    read_findings findings;
};

// The model's problems by kind in the order of problem_kind; within a kind
// the reader's diagnostics in the order met, the others by place (node, part
// or texconfig index, opaque list before translucent, vertices before
// colours, then offset). At most max_problems_per_kind of a kind, then one of
// that kind whose message is "N more". A display list several nodes share is
// judged once, at its first place.
problem_list check_model(const model& m, const load_facts& facts);

// {"file": ..., "ok": ..., "problems": [{"kind": ..., "message": ...}, ...]} and a newline.
void check_line(text_sink& out, std::string_view file, const problem_list& problems);

// The lines for people: "FILE: ok", or "FILE: N problems" ("1 problem"; an
// "N more" entry counts its N) and one line per entry, "  KIND: MESSAGE".
// Control characters are written as \n, \t or \xHH.
void check_text(text_sink& out, std::string_view file, const problem_list& problems);

}  // namespace kestrelmod::km
