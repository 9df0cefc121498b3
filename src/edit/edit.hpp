// Edit requests: the request reader and the three edit operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/fault.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

inline constexpr int max_edit_ops = 64;
inline constexpr std::size_t edit_request_capacity = 65536;  // 65,535 bytes and a zero

struct edit_op {
    std::array<char, 32> op{};
    std::array<char, 32> part_name{};
    std::int32_t child_node_id = -1;
    std::int32_t node_id = -1;
    std::int32_t texconfig_index = -1;
    std::int32_t ptr_raw = -1;

    // Marks left by the last assignment of each number field: true when that
    // value was no 32-bit integer (a quoted number, a fraction, trailing
    // letters, nothing at all, or a value outside -2^31 .. 2^32-1). The
    // conversion still stores what it read; the check pass refuses the op.
    bool child_node_id_invalid = false;
    bool node_id_invalid = false;
    bool texconfig_index_invalid = false;
    bool ptr_raw_invalid = false;
    const char* ptr_raw_key = "ptr_raw";  // "texture_id" when last given under that name
};

using edit_op_list = std::array<edit_op, max_edit_ops>;

// Parses the zero-terminated request text. Returns the number of ops read
// (1 to 64), or 0 with the refusal in `why` (refused_edit, value 0); `why`
// is left alone otherwise.
int read_edit_ops(const char* text, edit_op_list& ops, fault& why);

// The three operations on typed values, as the request applies them: each
// makes all its checks before its first change. Empty when done; else the
// refusal, refused_edit with the node or texconfig the op names as its
// value (child_node_id, node_id, texconfig_index) and the op's own message
// ("add_toggle: ..."). `part_name` is zero-terminated.
[[nodiscard]] std::optional<fault> add_toggle(model& m, const char* part_name, std::int32_t child_node_id);
[[nodiscard]] std::optional<fault> rebind_texture(model& m, std::int32_t node_id, std::int32_t texconfig_index);
[[nodiscard]] std::optional<fault> set_texconfig_ptr(model& m, std::int32_t texconfig_index, std::uint32_t ptr_raw);

// Applies one op as read from a request, by its name: the operation's own
// refusal, or "unknown op type 'NAME'" (value 0) when the name is no
// operation (nothing is changed then).
[[nodiscard]] std::optional<fault> apply_op(model& m, const edit_op& op);

// Reads the request and applies its ops to the record. Empty when every op
// applied; else one refusal, refused_edit with value 0 (a request names no
// one entry), its message as the tool shows it ("op 2 failed: ...").
[[nodiscard]] std::optional<fault> apply_edits(model& m, const char* text);

}  // namespace kestrelmod::km
